/* Stand-ins for system libraries: only their names, sonames and symbol versions matter to
   the fixtures that link against them. */
int fake_entry(void) { return 0; }
