// amd64 Windows fixture for the data-manipulation rules: checksums, hashes, ciphers and
// encodings by their constants, tables and alphabets, and the Windows crypto, DPAPI and
// ntdll compression APIs. Built without the C runtime start-up code (see build.sh); each
// algorithm is one function, written only as far as its rule needs, and entry calls them
// all. Built with -DNEAR_MISSES (pe64_data_near.exe) it holds instead the code that comes
// close to those rules without the algorithm or API use they name.
#include <windows.h>
#include <wincrypt.h>
#include <bcrypt.h>

#define NOINLINE __attribute__((noinline))
#define ROTL32(x, n) (((x) << (n)) | ((x) >> (32 - (n))))
#define ROTL64(x, n) (((x) << (n)) | ((x) >> (64 - (n))))

typedef LONG NTSTATUS;
__declspec(dllimport) NTSTATUS NTAPI RtlGetCompressionWorkSpaceSize(USHORT, PULONG, PULONG);
__declspec(dllimport) NTSTATUS NTAPI RtlCompressBuffer(USHORT, PUCHAR, ULONG, PUCHAR, ULONG, ULONG, PULONG, PVOID);
__declspec(dllimport) NTSTATUS NTAPI RtlDecompressBuffer(USHORT, PUCHAR, ULONG, PUCHAR, ULONG, PULONG);
__declspec(dllimport) DWORD NTAPI RtlComputeCrc32(DWORD, const BYTE*, INT);
__declspec(dllimport) BOOLEAN WINAPI SystemFunction036(PVOID, ULONG);

volatile unsigned long long sink;
static unsigned char buffer[4096], packed[4096];

#ifndef NEAR_MISSES
// ---- checksums and non-cryptographic hashes
NOINLINE unsigned adler32(const unsigned char* p, int len) {
  unsigned a = 1, b = 0;
  for (int i = 0; i < len; i++) {
    a = (a + p[i]) % 65521;
    b = (b + a) % 65521;
  }
  return b << 16 | a;
}

NOINLINE unsigned crc32(const unsigned char* p, int len) {
  unsigned crc = ~0u;
  for (int i = 0; i < len; i++) {
    crc ^= p[i];
    for (int b = 0; b < 8; b++) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return ~crc;
}

NOINLINE unsigned djb2(const char* s) {
  unsigned h = 5381;
  while (*s) h = h * 33 + (unsigned char)*s++;
  return h;
}

NOINLINE unsigned murmur2(const unsigned char* p, int len, unsigned seed) {
  const unsigned m = 0x5BD1E995;
  unsigned h = seed ^ len;
  for (; len >= 4; len -= 4, p += 4) {
    unsigned k = *(const unsigned*)p;
    k *= m;
    k ^= k >> 24;
    k *= m;
    h = h * m ^ k;
  }
  h ^= h >> 13;
  h *= m;
  return h ^ h >> 15;
}

NOINLINE unsigned long long xxh64_round(unsigned long long acc, unsigned long long input) {
  acc += input * 0xC2B2AE3D27D4EB4Full;
  acc = ROTL64(acc, 31);
  return acc * 0x9E3779B185EBCA87ull;
}

// ---- cryptographic hashes
NOINLINE void md5_init(unsigned* s) {
  s[0] = 0x67452301; s[1] = 0xEFCDAB89; s[2] = 0x98BADCFE; s[3] = 0x10325476;
}

NOINLINE void sha1_init(unsigned* s) {
  s[0] = 0x67452301; s[1] = 0xEFCDAB89; s[2] = 0x98BADCFE; s[3] = 0x10325476; s[4] = 0xC3D2E1F0;
}

NOINLINE void sha256_init(unsigned* s) {
  s[0] = 0x6A09E667; s[1] = 0xBB67AE85; s[2] = 0x3C6EF372; s[3] = 0xA54FF53A;
  s[4] = 0x510E527F; s[5] = 0x9B05688C; s[6] = 0x1F83D9AB; s[7] = 0x5BE0CD19;
}

// The additive constants of RIPEMD-160's right line and of the left line's last round.
NOINLINE unsigned ripemd160_constants(unsigned x, int round) {
  static const unsigned k[5] = {0};
  unsigned r[5];
  r[0] = 0x50A28BE6; r[1] = 0x5C4DD124; r[2] = 0x6D703EF3; r[3] = 0x7A6D76E9; r[4] = 0xA953FD4E;
  return x + r[round % 5] + k[round % 5];
}

static const unsigned long long keccak_rc[24] = {
    0x0000000000000001ull, 0x0000000000008082ull, 0x800000000000808Aull, 0x8000000080008000ull,
    0x000000000000808Bull, 0x0000000080000001ull, 0x8000000080008081ull, 0x8000000000008009ull,
    0x000000000000008Aull, 0x0000000000000088ull, 0x0000000080008009ull, 0x000000008000000Aull,
    0x000000008000808Bull, 0x800000000000008Bull, 0x8000000000008089ull, 0x8000000000008003ull,
    0x8000000000008002ull, 0x8000000000000080ull, 0x000000000000800Aull, 0x800000008000000Aull,
    0x8000000080008081ull, 0x8000000000008080ull, 0x0000000080000001ull, 0x8000000080008008ull};

// The iota step of Keccak-f[1600] over its 24 rounds (the other steps left out).
NOINLINE void keccak_iota(unsigned long long* a) {
  for (int round = 0; round < 24; round++) a[0] = ROTL64(a[0], 1) ^ keccak_rc[round];
}

static const unsigned char blake2_sigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3}};

// The message words BLAKE2b mixes in each of its 12 rounds.
NOINLINE unsigned long long blake2b_schedule(const unsigned long long* m) {
  unsigned long long v = 0;
  for (int r = 0; r < 12; r++)
    for (int i = 0; i < 16; i++) v = ROTL64(v + m[blake2_sigma[r][i]], 63 - (i & 3) * 8);
  return v;
}

// ---- ciphers
static const unsigned char aes_sbox[256] = {0x63,0x7c,0x77,0x7b,0xf2,0x6b,0x6f,0xc5,0x30,0x01,0x67,0x2b,0xfe,0xd7,0xab,0x76,0xca,0x82,0xc9,0x7d,0xfa,0x59,0x47,0xf0,0xad,0xd4,0xa2,0xaf,0x9c,0xa4,0x72,0xc0,0xb7,0xfd,0x93,0x26,0x36,0x3f,0xf7,0xcc,0x34,0xa5,0xe5,0xf1,0x71,0xd8,0x31,0x15,0x04,0xc7,0x23,0xc3,0x18,0x96,0x05,0x9a,0x07,0x12,0x80,0xe2,0xeb,0x27,0xb2,0x75,0x09,0x83,0x2c,0x1a,0x1b,0x6e,0x5a,0xa0,0x52,0x3b,0xd6,0xb3,0x29,0xe3,0x2f,0x84,0x53,0xd1,0x00,0xed,0x20,0xfc,0xb1,0x5b,0x6a,0xcb,0xbe,0x39,0x4a,0x4c,0x58,0xcf,0xd0,0xef,0xaa,0xfb,0x43,0x4d,0x33,0x85,0x45,0xf9,0x02,0x7f,0x50,0x3c,0x9f,0xa8,0x51,0xa3,0x40,0x8f,0x92,0x9d,0x38,0xf5,0xbc,0xb6,0xda,0x21,0x10,0xff,0xf3,0xd2,0xcd,0x0c,0x13,0xec,0x5f,0x97,0x44,0x17,0xc4,0xa7,0x7e,0x3d,0x64,0x5d,0x19,0x73,0x60,0x81,0x4f,0xdc,0x22,0x2a,0x90,0x88,0x46,0xee,0xb8,0x14,0xde,0x5e,0x0b,0xdb,0xe0,0x32,0x3a,0x0a,0x49,0x06,0x24,0x5c,0xc2,0xd3,0xac,0x62,0x91,0x95,0xe4,0x79,0xe7,0xc8,0x37,0x6d,0x8d,0xd5,0x4e,0xa9,0x6c,0x56,0xf4,0xea,0x65,0x7a,0xae,0x08,0xba,0x78,0x25,0x2e,0x1c,0xa6,0xb4,0xc6,0xe8,0xdd,0x74,0x1f,0x4b,0xbd,0x8b,0x8a,0x70,0x3e,0xb5,0x66,0x48,0x03,0xf6,0x0e,0x61,0x35,0x57,0xb9,0x86,0xc1,0x1d,0x9e,0xe1,0xf8,0x98,0x11,0x69,0xd9,0x8e,0x94,0x9b,0x1e,0x87,0xe9,0xce,0x55,0x28,0xdf,0x8c,0xa1,0x89,0x0d,0xbf,0xe6,0x42,0x68,0x41,0x99,0x2d,0x0f,0xb0,0x54,0xbb,0x16};
static const unsigned char aes_inv_sbox[256] = {0x52,0x09,0x6a,0xd5,0x30,0x36,0xa5,0x38,0xbf,0x40,0xa3,0x9e,0x81,0xf3,0xd7,0xfb,0x7c,0xe3,0x39,0x82,0x9b,0x2f,0xff,0x87,0x34,0x8e,0x43,0x44,0xc4,0xde,0xe9,0xcb,0x54,0x7b,0x94,0x32,0xa6,0xc2,0x23,0x3d,0xee,0x4c,0x95,0x0b,0x42,0xfa,0xc3,0x4e,0x08,0x2e,0xa1,0x66,0x28,0xd9,0x24,0xb2,0x76,0x5b,0xa2,0x49,0x6d,0x8b,0xd1,0x25,0x72,0xf8,0xf6,0x64,0x86,0x68,0x98,0x16,0xd4,0xa4,0x5c,0xcc,0x5d,0x65,0xb6,0x92,0x6c,0x70,0x48,0x50,0xfd,0xed,0xb9,0xda,0x5e,0x15,0x46,0x57,0xa7,0x8d,0x9d,0x84,0x90,0xd8,0xab,0x00,0x8c,0xbc,0xd3,0x0a,0xf7,0xe4,0x58,0x05,0xb8,0xb3,0x45,0x06,0xd0,0x2c,0x1e,0x8f,0xca,0x3f,0x0f,0x02,0xc1,0xaf,0xbd,0x03,0x01,0x13,0x8a,0x6b,0x3a,0x91,0x11,0x41,0x4f,0x67,0xdc,0xea,0x97,0xf2,0xcf,0xce,0xf0,0xb4,0xe6,0x73,0x96,0xac,0x74,0x22,0xe7,0xad,0x35,0x85,0xe2,0xf9,0x37,0xe8,0x1c,0x75,0xdf,0x6e,0x47,0xf1,0x1a,0x71,0x1d,0x29,0xc5,0x89,0x6f,0xb7,0x62,0x0e,0xaa,0x18,0xbe,0x1b,0xfc,0x56,0x3e,0x4b,0xc6,0xd2,0x79,0x20,0x9a,0xdb,0xc0,0xfe,0x78,0xcd,0x5a,0xf4,0x1f,0xdd,0xa8,0x33,0x88,0x07,0xc7,0x31,0xb1,0x12,0x10,0x59,0x27,0x80,0xec,0x5f,0x60,0x51,0x7f,0xa9,0x19,0xb5,0x4a,0x0d,0x2d,0xe5,0x7a,0x9f,0x93,0xc9,0x9c,0xef,0xa0,0xe0,0x3b,0x4d,0xae,0x2a,0xf5,0xb0,0xc8,0xeb,0xbb,0x3c,0x83,0x53,0x99,0x61,0x17,0x2b,0x04,0x7e,0xba,0x77,0xd6,0x26,0xe1,0x69,0x14,0x63,0x55,0x21,0x0c,0x7d};

NOINLINE void aes_sub_bytes(unsigned char* state) {
  for (int i = 0; i < 16; i++) state[i] = aes_sbox[state[i]];
}

NOINLINE void aes_inv_sub_bytes(unsigned char* state) {
  for (int i = 0; i < 16; i++) state[i] = aes_inv_sbox[state[i]];
}

// RC4's output: the two indexes wrap at 256.
NOINLINE void rc4_crypt(unsigned char* s, unsigned char* data, int len) {
  unsigned i = 0, j = 0;
  for (int n = 0; n < len; n++) {
    i += 1;
    __asm__("and $0xff, %0" : "+r"(i));
    j += s[i];
    __asm__("and $0xff, %0" : "+r"(j));
    unsigned char t = s[i];
    s[i] = s[j];
    s[j] = t;
    data[n] ^= s[(s[i] + s[j]) & 0xFF];
  }
}

#define CHACHA_QR(a, b, c, d) \
  a += b; d ^= a; d = ROTL32(d, 16); c += d; b ^= c; b = ROTL32(b, 12); \
  a += b; d ^= a; d = ROTL32(d, 8); c += d; b ^= c; b = ROTL32(b, 7);

NOINLINE void chacha20_block(unsigned* out, const unsigned* key) {
  unsigned x[16];
  x[0] = 0x61707865; x[1] = 0x3320646E; x[2] = 0x79622D32; x[3] = 0x6B206574;
  for (int i = 0; i < 8; i++) x[4 + i] = key[i];
  for (int i = 12; i < 16; i++) x[i] = 0;
  for (int i = 0; i < 10; i++) {
    CHACHA_QR(x[0], x[4], x[8], x[12]) CHACHA_QR(x[1], x[5], x[9], x[13])
    CHACHA_QR(x[0], x[5], x[10], x[15]) CHACHA_QR(x[1], x[6], x[11], x[12])
  }
  for (int i = 0; i < 16; i++) out[i] = x[i];
}

#define SALSA_QR(a, b, c, d) \
  b ^= ROTL32(a + d, 7); c ^= ROTL32(b + a, 9); d ^= ROTL32(c + b, 13); a ^= ROTL32(d + c, 18);

NOINLINE void salsa20_block(unsigned* out, const unsigned* key) {
  unsigned x[16];
  x[0] = 0x61707865; x[5] = 0x3320646E; x[10] = 0x79622D32; x[15] = 0x6B206574;
  for (int i = 0; i < 4; i++) x[1 + i] = key[i], x[11 + i] = key[4 + i];
  x[6] = x[7] = x[8] = x[9] = 0;
  for (int i = 0; i < 10; i++) {
    SALSA_QR(x[0], x[4], x[8], x[12]) SALSA_QR(x[5], x[9], x[13], x[1])
    SALSA_QR(x[0], x[1], x[2], x[3]) SALSA_QR(x[5], x[6], x[7], x[4])
  }
  for (int i = 0; i < 16; i++) out[i] = x[i];
}

// Serpent's prekeys: w[i] = (w[i-8] ^ w[i-5] ^ w[i-3] ^ w[i-1] ^ phi ^ i) <<< 11.
NOINLINE void serpent_prekeys(unsigned* w) {
  for (int i = 8; i < 140; i++) {
    unsigned t = w[i - 8] ^ w[i - 5] ^ w[i - 3] ^ w[i - 1] ^ 0x9E3779B9 ^ (i - 8);
    w[i] = ROTL32(t, 11);
  }
}

NOINLINE void camellia_sigmas(unsigned long long* s) {
  s[0] = 0xA09E667F3BCC908Bull; s[1] = 0xB67AE8584CAA73B2ull; s[2] = 0xC6EF372FE94F82BEull;
  s[3] = 0x54FF53A5F1D36F1Cull; s[4] = 0x10E527FADE682D1Dull; s[5] = 0xB05688C2B3E6C1FDull;
}

static const unsigned char des_ip[64] = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4, 62, 54, 46, 38, 30, 22, 14, 6,
    64, 56, 48, 40, 32, 24, 16, 8, 57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

NOINLINE unsigned long long des_initial_permutation(unsigned long long in) {
  unsigned long long out = 0;
  for (int i = 0; i < 64; i++) out |= ((in >> (64 - des_ip[i])) & 1) << (63 - i);
  return out;
}

// The key table of RC5 and RC6: S[0] = P32, S[i] = S[i-1] + Q32.
NOINLINE void rc6_key_table(unsigned* s, int n) {
  s[0] = 0xB7E15163;
  for (int i = 1; i < n; i++) s[i] = s[i - 1] + 0x9E3779B9;
}

// ---- encodings
NOINLINE void base64_encode(const unsigned char* in, int len, char* out) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i + 2 < len; i += 3) {
    unsigned v = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
    for (int k = 0; k < 4; k++) *out++ = alphabet[(v >> (18 - 6 * k)) & 63];
  }
  *out = 0;
}

NOINLINE void base32_encode(const unsigned char* in, int len, char* out) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  unsigned buffer = 0;
  int bits = 0;
  for (int i = 0; i < len; i++) {
    buffer = buffer << 8 | in[i];
    for (bits += 8; bits >= 5; bits -= 5) *out++ = alphabet[(buffer >> (bits - 5)) & 31];
  }
  *out = 0;
}

NOINLINE int base58_encode(unsigned long long v, char* out) {
  static const char alphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  int n = 0;
  do {
    out[n++] = alphabet[v % 58];
    v /= 58;
  } while (v);
  return n;
}

NOINLINE void z85_encode(const unsigned* in, int words, char* out) {
  static const char alphabet[] =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
  for (int i = 0; i < words; i++) {
    unsigned v = in[i];
    *out++ = alphabet[v / 52200625 % 85];
    *out++ = alphabet[v / 614125 % 85];
    *out++ = alphabet[v / 7225 % 85];
    *out++ = alphabet[v / 85 % 85];
    *out++ = alphabet[v % 85];
  }
  *out = 0;
}

// ---- Windows crypto APIs
NOINLINE void hash_md5_cryptoapi(HCRYPTPROV prov, const BYTE* data, DWORD len) {
  HCRYPTHASH hash;
  if (CryptCreateHash(prov, CALG_MD5, 0, 0, &hash)) CryptHashData(hash, data, len, 0);
}

NOINLINE void hash_sha256_cryptoapi(HCRYPTPROV prov, const BYTE* data, DWORD len) {
  HCRYPTHASH hash;
  if (CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash)) CryptHashData(hash, data, len, 0);
}

NOINLINE void hash_sha256_cng(const BYTE* data, ULONG len) {
  BCRYPT_ALG_HANDLE alg;
  BCRYPT_HASH_HANDLE hash;
  if (BCryptOpenAlgorithmProvider(&alg, L"SHA256", NULL, 0) < 0) return;
  if (BCryptCreateHash(alg, &hash, NULL, 0, NULL, 0, 0) >= 0) BCryptHashData(hash, (PUCHAR)data, len, 0);
}

// RC4 with a key derived from a password's hash.
NOINLINE void encrypt_rc4_cryptoapi(HCRYPTPROV prov, HCRYPTHASH password, BYTE* data, DWORD* len) {
  HCRYPTKEY key;
  if (CryptDeriveKey(prov, CALG_RC4, password, 0, &key)) CryptEncrypt(key, 0, TRUE, 0, data, len, sizeof buffer);
}

NOINLINE void decrypt_aes_cryptoapi(HCRYPTPROV prov, BYTE* data, DWORD* len) {
  HCRYPTKEY key;
  if (CryptGenKey(prov, CALG_AES_256, CRYPT_EXPORTABLE, &key)) CryptDecrypt(key, 0, TRUE, 0, data, len);
}

NOINLINE void encrypt_with_public_key(HCRYPTPROV prov, const BYTE* blob, DWORD blob_len, BYTE* data, DWORD* len) {
  HCRYPTKEY key;
  if (CryptImportKey(prov, blob, blob_len, 0, 0, &key)) CryptEncrypt(key, 0, TRUE, 0, data, len, sizeof buffer);
}

NOINLINE void encrypt_aes_cng(const BYTE* secret, PUCHAR data, ULONG len) {
  BCRYPT_ALG_HANDLE alg;
  BCRYPT_KEY_HANDLE key;
  ULONG out;
  if (BCryptOpenAlgorithmProvider(&alg, L"AES", NULL, 0) < 0) return;
  if (BCryptGenerateSymmetricKey(alg, &key, NULL, 0, (PUCHAR)secret, 32, 0) < 0) return;
  BCryptEncrypt(key, data, len, NULL, NULL, 0, packed, sizeof packed, &out, 0);
  BCryptDecrypt(key, packed, out, NULL, NULL, 0, data, len, &out, 0);
}

NOINLINE void protect_with_dpapi(BYTE* data, DWORD len) {
  DATA_BLOB in = {len, data}, out, back;
  if (CryptProtectData(&in, L"fixture", NULL, NULL, NULL, 0, &out)) CryptUnprotectData(&out, NULL, NULL, NULL, NULL, 0, &back);
}

NOINLINE void to_base64_wincrypt(const BYTE* data, DWORD len) {
  DWORD size = sizeof packed;
  CryptBinaryToStringA(data, len, CRYPT_STRING_BASE64, (LPSTR)packed, &size);
}

NOINLINE void random_bytes(BYTE* out, ULONG len) {
  HCRYPTPROV prov;
  if (CryptAcquireContextA(&prov, NULL, NULL, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) CryptGenRandom(prov, len, out);
  BCryptGenRandom(NULL, out, len, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  SystemFunction036(out, len);
}

NOINLINE unsigned rdrand32(void) {
  unsigned v;
  __asm__ volatile("rdrand %0" : "=r"(v));
  return v;
}

// ---- ntdll compression and checksum
NOINLINE void compress_lznt1(ULONG len) {
  ULONG workspace, fragment, out;
  RtlGetCompressionWorkSpaceSize(COMPRESSION_FORMAT_LZNT1 | COMPRESSION_ENGINE_MAXIMUM, &workspace, &fragment);
  RtlCompressBuffer(COMPRESSION_FORMAT_LZNT1 | COMPRESSION_ENGINE_MAXIMUM, buffer, len, packed, sizeof packed, 4096,
                    &out, HeapAlloc(GetProcessHeap(), 0, workspace));
}

NOINLINE ULONG decompress_lznt1(ULONG len) {
  ULONG out = 0;
  RtlDecompressBuffer(COMPRESSION_FORMAT_LZNT1, buffer, sizeof buffer, packed, len, &out);
  return out;
}

NOINLINE DWORD crc32_ntdll(ULONG len) { return RtlComputeCrc32(0, buffer, len); }

void entry(void) {
  unsigned s[140], key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  unsigned long long h[8] = {0};
  char text[128];
  HCRYPTPROV prov = 0;
  DWORD len = 64;

  sink = adler32(buffer, 64) + crc32(buffer, 64) + djb2("velk") + murmur2(buffer, 64, 7) + xxh64_round(h[0], 3);
  md5_init(s);
  sha1_init(s);
  sha256_init(s);
  sink = ripemd160_constants(s[0], 3);
  keccak_iota(h);
  sink = blake2b_schedule(h);
  aes_sub_bytes(buffer);
  aes_inv_sub_bytes(buffer);
  rc4_crypt(packed, buffer, 64);
  chacha20_block(s, key);
  salsa20_block(s, key);
  serpent_prekeys(s);
  camellia_sigmas(h);
  sink = des_initial_permutation(h[0]);
  rc6_key_table(s, 44);
  base64_encode(buffer, 30, text);
  base32_encode(buffer, 20, text);
  sink = base58_encode(h[1], text);
  z85_encode(s, 8, text);
  CryptAcquireContextA(&prov, NULL, NULL, PROV_RSA_AES, CRYPT_VERIFYCONTEXT);
  hash_md5_cryptoapi(prov, buffer, len);
  hash_sha256_cryptoapi(prov, buffer, len);
  hash_sha256_cng(buffer, len);
  encrypt_rc4_cryptoapi(prov, 0, buffer, &len);
  decrypt_aes_cryptoapi(prov, buffer, &len);
  encrypt_with_public_key(prov, packed, 148, buffer, &len);
  encrypt_aes_cng(packed, buffer, 64);
  protect_with_dpapi(buffer, 64);
  to_base64_wincrypt(buffer, 64);
  random_bytes(buffer, 16);
  sink = rdrand32();
  compress_lznt1(1024);
  sink = decompress_lznt1(512) + crc32_ntdll(64);
  ExitProcess(0);
}

#else

// ---- near misses
// BLAKE2b-512 without key: the SHA-512 initial value, h[0] mixed with the parameter block.
NOINLINE void blake2b_init(unsigned long long* h) {
  h[0] = 0x6A09E667F2BDC948ull; h[1] = 0xBB67AE8584CAA73Bull; h[2] = 0x3C6EF372FE94F82Bull;
  h[3] = 0xA54FF53A5F1D36F1ull; h[4] = 0x510E527FADE682D1ull; h[5] = 0x9B05688C2B3E6C1Full;
  h[6] = 0x1F83D9ABFB41BD6Bull; h[7] = 0x5BE0CD19137E2179ull;
}

// The golden-ratio constant in a hash combiner: neither TEA, Serpent nor RC5's key table.
NOINLINE unsigned hash_combine(const unsigned* v, int n) {
  unsigned seed = 0;
  for (int i = 0; i < n; i++) seed ^= v[i] + 0x9E3779B9 + (seed << 6) + (seed >> 2);
  return seed;
}

// The Base64 alphabet looked at, not looped over.
NOINLINE int is_base64_alphabet(const char* s) {
  return lstrcmpA(s, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/") == 0;
}

// A SHA-1 hash through CryptoAPI: neither MD5 nor SHA-256.
NOINLINE void hash_sha1_cryptoapi(HCRYPTPROV prov, const BYTE* data, DWORD len) {
  HCRYPTHASH hash;
  if (CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash)) CryptHashData(hash, data, len, 0);
}

// An RSA key pair made through CryptoAPI: no AES or RC4 key.
NOINLINE void make_key_pair(HCRYPTPROV prov) {
  HCRYPTKEY key;
  if (CryptGenKey(prov, AT_KEYEXCHANGE, CRYPT_EXPORTABLE, &key)) CryptDestroyKey(key);
}

// RtlDecompressBuffer with the Xpress format, not LZNT1.
NOINLINE ULONG decompress_xpress(ULONG len) {
  ULONG out = 0;
  RtlDecompressBuffer(COMPRESSION_FORMAT_XPRESS, buffer, sizeof buffer, packed, len, &out);
  return out;
}

void entry(void) {
  unsigned long long h[8];
  unsigned v[4] = {1, 2, 3, 4};
  HCRYPTPROV prov = 0;
  blake2b_init(h);
  sink = h[0] + hash_combine(v, 4) + is_base64_alphabet("velk");
  CryptAcquireContextA(&prov, NULL, NULL, PROV_RSA_AES, CRYPT_VERIFYCONTEXT);
  hash_sha1_cryptoapi(prov, (const BYTE*)"velk", 4);
  make_key_pair(prov);
  sink = decompress_xpress(512);
  ExitProcess(0);
}
#endif
