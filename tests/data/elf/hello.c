/* A small Linux program: dynamic, static and stripped builds of it are ELF fixtures. */
#include <stdio.h>
#include <stdlib.h>

int fixture_global = 42;

int fixture_twice(int x) { return 2 * x; }

int main(int argc, char **argv) {
  printf("hello %d\n", fixture_twice(argc));
  if (argc > 3) exit(fixture_global);
  return 0;
}
