/* Ground-truth program for the kestrel accuracy measurement: switches of several
   shapes, function pointers, recursion, static helpers, error paths that never return. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef int (*op_fn)(int, int);

static int op_add(int a, int b) { return a + b; }
static int op_sub(int a, int b) { return a - b; }
static int op_mul(int a, int b) { return a * b; }
static int op_div(int a, int b) { return b ? a / b : 0; }
static const op_fn OPS[] = {op_add, op_sub, op_mul, op_div};

__attribute__((noinline, noreturn)) static void fail(const char* why) {
  fprintf(stderr, "error: %s\n", why);
  exit(2);
}

__attribute__((noinline)) int classify(int c) {
  switch (c) {
    case 0: return 10;
    case 1: return 21;
    case 2: return 32;
    case 3: return 43;
    case 4: return 54;
    case 5: return 65;
    case 6: return 76;
    case 7: return 87;
    case 9: return 99;
    case 11: return 111;
    default: return -1;
  }
}

__attribute__((noinline)) const char* day_name(int d) {
  switch (d) {
    case 100: return "mon";
    case 101: return "tue";
    case 102: return "wed";
    case 103: return "thu";
    case 104: return "fri";
    case 105: return "sat";
    case 106: return "sun";
    default: fail("bad day");
  }
}

__attribute__((noinline)) int fib(int n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

__attribute__((noinline)) unsigned checksum(const char* s) {
  unsigned h = 2166136261u;
  while (*s) h = (h ^ (unsigned char)*s++) * 16777619u;
  return h;
}

struct node { int v; struct node* next; };

__attribute__((noinline)) struct node* push(struct node* head, int v) {
  struct node* n = malloc(sizeof *n);
  if (!n) fail("out of memory");
  n->v = v;
  n->next = head;
  return n;
}

__attribute__((noinline)) int sum_list(const struct node* n) {
  int s = 0;
  for (; n; n = n->next) s += n->v;
  return s;
}

__attribute__((noinline)) void free_list(struct node* n) {
  while (n) {
    struct node* next = n->next;
    free(n);
    n = next;
  }
}

__attribute__((noinline)) int apply(int which, int a, int b) {
  if (which < 0 || which > 3) fail("bad op");
  return OPS[which](a, b);
}

__attribute__((noinline)) int parse_cmd(const char* s) {
  if (!strcmp(s, "add")) return 0;
  if (!strcmp(s, "sub")) return 1;
  if (!strcmp(s, "mul")) return 2;
  if (!strcmp(s, "div")) return 3;
  return -1;
}

__attribute__((noinline)) int state_machine(const char* in) {
  int st = 0, count = 0;
  for (; *in; ++in) {
    switch (st) {
      case 0: st = *in == 'a' ? 1 : 0; break;
      case 1: st = *in == 'b' ? 2 : (*in == 'a' ? 1 : 0); break;
      case 2: st = *in == 'c' ? 3 : 0; break;
      case 3: ++count; st = *in == 'a' ? 1 : 0; break;
      case 4: st = 5; break;
      case 5: st = 0; break;
    }
  }
  return count;
}

int main(int argc, char** argv) {
  struct node* list = NULL;
  int total = 0;
  for (int i = 1; i < argc; ++i) {
    list = push(list, classify(argv[i][0] - '0'));
    total += apply(parse_cmd(argv[i]) & 3, i, 3);
    total += (int)checksum(argv[i]) & 0xff;
    total += state_machine(argv[i]);
  }
  if (argc > 5) puts(day_name(100 + argc));
  printf("%d %d %d\n", sum_list(list), fib(argc + 5), total);
  free_list(list);
  return 0;
}
