// Linux amd64 fixture for the data-manipulation rules that name library functions: zlib's
// decompression and the kernel's random numbers. Built like the other ELF fixtures
// (position-independent, calls through the PLT).
#include <sys/random.h>
#include <zlib.h>

static unsigned char packed[256], plain[1024];

__attribute__((noinline)) unsigned long unpack(unsigned long len) {
  uLongf out = sizeof plain;
  return uncompress(plain, &out, packed, len) == Z_OK ? out : 0;
}

__attribute__((noinline)) long seed(void) {
  unsigned long v = 0;
  return getrandom(&v, sizeof v, 0) == sizeof v ? (long)v : -1;
}

int main(int argc, char** argv) {
  (void)argv;
  return (int)(unpack((unsigned long)argc) + (unsigned long)seed());
}
