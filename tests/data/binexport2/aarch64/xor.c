// XOR of a buffer with a key in a loop (eor of two different registers), a structure read
// through a pointer (ldr with offsets), and a call through a function pointer (blr).
#include <stddef.h>
#include <stdio.h>

struct record {
  long id;
  long size;
  long flags;
  unsigned char* data;
};

__attribute__((noinline)) void encode(struct record* r, unsigned char key) {
  for (long i = 0; i < r->size; ++i) r->data[i] ^= (unsigned char)(key + i);
}

__attribute__((noinline)) long run(long (*fn)(long), long v) { return fn(v) + 0x1234; }

static long twice(long v) { return v * 2; }

int main(int argc, char** argv) {
  unsigned char buf[16] = "abcdefghijklmno";
  struct record r = {7, sizeof(buf) - 1, 0x55, buf};
  encode(&r, (unsigned char)argc);
  printf("%ld %s\n", run(twice, r.flags), (char*)buf);
  return 0;
}
