/* A shared object exporting a function, an object and an indirect function. */
int fixture_counter = 3;
static int hidden_helper(int x) { return x + fixture_counter; }
int fixture_add(int a, int b) { return hidden_helper(a) + b; }

static int impl_fast(void) { return 1; }
static int (*resolve_fixture_fast(void))(void) { return impl_fast; }
int fixture_fast(void) __attribute__((ifunc("resolve_fixture_fast")));

extern int puts(const char *);
int fixture_say(void) { return puts("fixture"); }
