/* Second fixture: wide strings, environment, formatted input, bsearch, 64-bit arithmetic
   and exit handlers. */
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

static long long table[32];

static int cmp_ll(const void* a, const void* b) {
  long long x = *(const long long*)a, y = *(const long long*)b;
  return (x > y) - (x < y);
}

static void at_end(void) { fputs("done\n", stdout); }

int main(int argc, char** argv) {
  atexit(at_end);
  setlocale(LC_ALL, "C");
  for (int i = 0; i < 32; ++i) table[i] = (long long)i * 0x100000001LL / (i + 3) % 977;
  qsort(table, 32, sizeof table[0], cmp_ll);
  long long key = table[7];
  long long* hit = bsearch(&key, table, 32, sizeof table[0], cmp_ll);
  const char* home = getenv("HOME");
  wchar_t wbuf[64];
  swprintf(wbuf, 64, L"%ls-%d", L"wide", argc);
  size_t wl = wcslen(wbuf);
  char mb[128];
  wcstombs(mb, wbuf, sizeof mb);
  int a = 0, b = 0;
  sscanf(argc > 1 ? argv[1] : "4,5", "%d,%d", &a, &b);
  char* cat = malloc(256);
  strcpy(cat, mb);
  strncat(cat, home ? home : "?", 100);
  printf("%lld %td %zu %s %d %lld\n", key, hit - table, wl, cat, a * b, llabs(table[31]) / 3);
  char* r = realloc(cat, 512);
  memcpy(r + 300, r, 10);
  int c = memcmp(r, r + 300, 10) + strncmp(mb, "wide", 4) + (int)strspn(mb, "wide") + (int)strcspn(mb, "-");
  printf("%d %s\n", c, strchr(mb, '-'));
  free(r);
  exit(c & 1);
}
