// Linux amd64 fixtures for the edges of code-scope rules, built twice: elf_edges_has holds
// functions that have the capabilities, elf_edges_near (-DNEAR_MISSES) the ordinary code of system
// programs that looks like them: a register compared with 0xCC, the RDRAND feature test,
// structure offsets that equal PE header offsets, a hash with the golden-ratio constant,
// glibc's pointer guard at fs:0x30, a boolean flipped by xor with 1, SHA-256 rotations, a
// call to the function that follows, divisions and bounds of 256 in a larger loop. Instructions that the rules look at are written in
// assembly so that the compiler cannot change them.
#include <stddef.h>
#include <stdint.h>

#define NOINLINE __attribute__((noinline))

volatile long sink;

#ifndef NEAR_MISSES
// Has it: a scan of code bytes for the breakpoint instruction.
NOINLINE int scan_for_breakpoints(const unsigned char* code, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    int hit;
    __asm__("xor %0, %0\n\tcmpb $0xcc, (%1,%2)\n\tsete %b0" : "=&q"(hit) : "r"(code), "r"(i) : "cc");
    if (hit) return 1;
  }
  return 0;
}

#else
// Looks like it: a message number compared in a register.
NOINLINE int count_messages(const int* msgs, int n) {
  int c = 0;
  for (int i = 0; i < n; ++i) {
    int hit;
    __asm__("xor %0, %0\n\tcmp $0xcc, %1\n\tsete %b0" : "=&q"(hit) : "r"(msgs[i]) : "cc");
    c += hit;
  }
  return c;
}

#endif

#ifndef NEAR_MISSES
// Has it: the hypervisor leaf.
NOINLINE unsigned hypervisor_vendor(void) {
  unsigned a, b, c, d;
  __asm__ volatile("mov $0x40000000, %%eax\n\tcpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d));
  return b ^ c ^ d;
}

#else
// Looks like it: leaf 1, ECX bit 30 tells whether RDRAND exists.
NOINLINE int has_rdrand(void) {
  unsigned a, b, c, d;
  __asm__ volatile("mov $1, %%eax\n\tcpuid\n\ttest $0x40000000, %%ecx" : "=a"(a), "=b"(b), "=c"(c), "=d"(d));
  return (c >> 30) & 1;
}

#endif

#ifdef NEAR_MISSES
// Looks like export parsing on Linux: a decoder state whose fields lie at 0x1C, 0x20, 0x24,
// 0x3C and 0x78, read in a loop that hashes them (a product and an XOR).
struct decoder {
  uint32_t field[40];
};
NOINLINE uint32_t run_decoder(struct decoder* d, int rounds) {
  uint32_t h = 0;
  for (int r = 0; r < rounds; ++r) {
    h = (h ^ d->field[0x3C / 4]) * 0x01000193 + d->field[0x78 / 4];
    h = (h ^ d->field[0x1C / 4]) * 0x01000193 + d->field[0x20 / 4] + d->field[0x24 / 4];
    d->field[r & 7] = h;
  }
  return h;
}

#endif

#ifndef NEAR_MISSES
// Has it: TEA encryption.
NOINLINE void tea_encrypt(uint32_t v[2], const uint32_t k[4]) {
  uint32_t v0 = v[0], v1 = v[1], sum = 0;
  for (int i = 0; i < 32; ++i) {
    sum += 0x9E3779B9;
    v0 += ((v1 << 4) + k[0]) ^ (v1 + sum) ^ ((v1 >> 5) + k[1]);
    v1 += ((v0 << 4) + k[2]) ^ (v0 + sum) ^ ((v0 >> 5) + k[3]);
  }
  v[0] = v0;
  v[1] = v1;
}

#else
// Looks like it: Bob Jenkins' hash (libiberty's iterative_hash), which starts from the golden
// ratio and mixes with shifts by 13, 8, 12, 16, 5, 3, 10 and 15; here a key word is also
// shifted by 4, so that both of TEA's shifts occur.
#define MIX(a, b, c) \
  do { \
    a -= b; a -= c; a ^= (c >> 13); \
    b -= c; b -= a; b ^= (a << 8); \
    c -= a; c -= b; c ^= (b >> 13); \
    a -= b; a -= c; a ^= (c >> 12); \
    b -= c; b -= a; b ^= (a << 16); \
    c -= a; c -= b; c ^= (b >> 5); \
    a -= b; a -= c; a ^= (c >> 3); \
    b -= c; b -= a; b ^= (a << 10); \
    c -= a; c -= b; c ^= (b >> 15); \
  } while (0)
NOINLINE uint32_t golden_hash(const uint32_t* k, size_t n, uint32_t seed) {
  uint32_t a = 0x9E3779B9, b = 0x9E3779B9, c = seed;
  for (size_t i = 0; i + 3 <= n; i += 3) {
    a += k[i] << 4;
    b += k[i + 1];
    c += k[i + 2];
    MIX(a, b, c);
  }
  return c;
}

// Looks like it: combining hashes with the golden-ratio constant.
NOINLINE size_t hash_combine_all(const size_t* values, size_t n) {
  size_t seed = 0;
  for (size_t i = 0; i < n; ++i) seed ^= values[i] + 0x9E3779B9 + (seed << 6) + (seed >> 2);
  return seed;
}

#endif

#ifdef NEAR_MISSES
// Looks like a PEB read: glibc demangles a saved pointer with the guard at fs:0x30.
NOINLINE void* demangle(void* const* saved) {
  void *p, *guard;
  __asm__("mov %%fs:0x30, %1\n\tmov 0x10(%2), %0\n\tror $0x11, %0\n\txor %1, %0"
          : "=&r"(p), "=&r"(guard)
          : "r"(saved));
  return p;
}
#endif

#ifndef NEAR_MISSES
// Has it: the RC4 key schedule.
NOINLINE void rc4_init(unsigned char s[256], const unsigned char* key, unsigned len) {
  for (unsigned i = 0; i < 256; ++i) s[i] = (unsigned char)i;
  unsigned j = 0;
  for (unsigned i = 0; i < 256; ++i) {
    j = (j + s[i] + key[i % len]) & 0xFF;
    unsigned char t = s[i];
    s[i] = s[j];
    s[j] = t;
  }
}
#else
// Looks like it: a larger function that divides and compares with 256 in loops of several
// blocks (as in ls, tar or bash).
NOINLINE unsigned spread(const unsigned* v, unsigned n, unsigned width) {
  unsigned total = 0;
  for (unsigned i = 0; i < n; ++i) {
    if (v[i] > 256) total += v[i] / width;
    else total += v[i] % (width + 1);
    if (total == 256) total = v[i];
    if (total & 0x80000000) break;
  }
  return total;
}
#endif

#ifndef NEAR_MISSES
// Has it: a buffer XORed with a repeating key.
NOINLINE void xor_encode(unsigned char* buf, size_t n, const unsigned char* key) {
  for (size_t i = 0; i < n; ++i) {
    unsigned char k = key[i & 7];
    __asm__("xorb %1, (%0)" : : "r"(buf + i), "q"(k) : "memory");
  }
}

#else
// Looks like it: a flag flipped in a loop.
NOINLINE int alternate(const int* v, int n) {
  int flag = 0, sum = 0;
  for (int i = 0; i < n; ++i) {
    __asm__("xor $1, %0" : "+r"(flag));
    sum += flag ? v[i] : -v[i];
  }
  return sum;
}

#endif

#ifdef NEAR_MISSES
// Looks like ROR13 name hashing: SHA-256's sigma rotations in a loop.
NOINLINE uint32_t sigma_rounds(const uint32_t* w, int n) {
  uint32_t a = 0;
  for (int i = 0; i < n; ++i) {
    uint32_t x = w[i] + a, r2, r13, r22;
    __asm__("ror $2, %0" : "=r"(r2) : "0"(x));
    __asm__("ror $13, %0" : "=r"(r13) : "0"(x));
    __asm__("ror $22, %0" : "=r"(r22) : "0"(x));
    a = r2 ^ r13 ^ r22;
  }
  return a;
}

// Looks like call $+5 on amd64: a call to a function that does not return and follows the
// call directly.
void fail_twice(void);
__asm__(".text\n"
        ".globl fail_twice\n.type fail_twice, @function\n"
        "fail_twice:\n\tcall exit_now\n"
        ".globl exit_now\n.type exit_now, @function\n"
        "exit_now:\n\tmov $60, %eax\n\txor %edi, %edi\n\tsyscall\n\thlt\n");
#endif

int main(int argc, char** argv) {
#ifndef NEAR_MISSES
  static unsigned char buf[512];
  static uint32_t v[2], k[4];
  sink = scan_for_breakpoints((const unsigned char*)main, 64);
  sink = hypervisor_vendor();
  tea_encrypt(v, k);
  xor_encode(buf, sizeof buf, (const unsigned char*)"velkkey!");
  rc4_init(buf + 256, buf, 7);
#else
  static int msgs[8];
  static uint32_t w[16];
  static size_t values[4];
  static struct decoder d;
  void* saved[3] = {0, 0, argv};
  sink = count_messages(msgs, argc);
  sink = has_rdrand();
  sink = run_decoder(&d, argc);
  sink = (long)hash_combine_all(values, 4);
  sink = golden_hash(w, 16, (uint32_t)argc);
  sink = (long)demangle(saved);
  sink = alternate(msgs, argc);
  sink = sigma_rounds(w, argc);
  sink = spread((const unsigned*)w, 16, (unsigned)argc);
  if (argc > 100) fail_twice();
#endif
  (void)argv;
  return 0;
}
