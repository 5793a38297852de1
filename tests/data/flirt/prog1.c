/* Fixture for library-function recognition: exercises a spread of C runtime functions
   (formatted output, strings, conversions, sorting, memory, math, time) so that a static
   link pulls many runtime functions into the program. */
#include <ctype.h>
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static int compare_ints(const void* a, const void* b) {
  int x = *(const int*)a, y = *(const int*)b;
  return (x > y) - (x < y);
}

static unsigned checksum(const char* s) {
  unsigned h = 5381;
  while (*s) h = h * 33 + (unsigned char)*s++;
  return h;
}

int main(int argc, char** argv) {
  int values[64];
  char buf[256];
  for (int i = 0; i < 64; ++i) values[i] = rand() % 1000;
  qsort(values, 64, sizeof(int), compare_ints);
  snprintf(buf, sizeof buf, "%d %s %.3f", values[0], argc > 1 ? argv[1] : "none", sqrt((double)values[63]));
  char* copy = strdup(buf);
  char* tok = strtok(copy, " ");
  long total = 0;
  while (tok) {
    total += strtol(tok, NULL, 10);
    tok = strtok(NULL, " ");
  }
  for (char* p = buf; *p; ++p) *p = (char)toupper((unsigned char)*p);
  printf("%s %ld %u\n", buf, total, checksum(buf));
  printf("%g %g %g\n", pow(2.0, 0.5), log(10.0), atan2(1.0, 2.0));
  time_t now = time(NULL);
  struct tm* tm = gmtime(&now);
  strftime(buf, sizeof buf, "%Y-%m-%d", tm);
  puts(buf);
  double d = strtod("3.25e2", NULL);
  char* found = strstr(copy, "none");
  void* block = calloc(16, 32);
  memset(block, 0x41, 16);
  memmove((char*)block + 1, block, 15);
  fprintf(stderr, "%f %p %d %s\n", d, (void*)found, errno, strerror(ENOENT));
  FILE* f = fopen(argc > 2 ? argv[2] : "nul", "rb");
  if (f) {
    size_t n = fread(buf, 1, sizeof buf, f);
    fclose(f);
    printf("%zu %lu\n", n, strtoul(buf, NULL, 16));
  }
  free(block);
  free(copy);
  return atoi(argc > 3 ? argv[3] : "0") + (int)labs(total) % 2;
}
