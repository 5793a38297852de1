/* Worked example for the .pat generator: a static function, a public one that uses a
   global, and one that calls an import and a function of another object. */
#include <stdio.h>
extern int helper(int);
int counter;
static int twice(int x) { return helper(x) * 2; }
int add_counter(int x) { counter += x; return twice(counter); }
int call_puts(const char* s) { return puts(s) + helper(3); }
