// Windows amd64 fixture for the edges of the TEB rules: ordinary compiled code reads the
// thread environment block through NtCurrentTeb(), which every Windows program does (here a
// thread-local slot); in a PE file that is no capability worth reporting.
#include <windows.h>

__declspec(noinline) void* tls_slot(unsigned i) { return ((void**)((char*)NtCurrentTeb() + 0x1480))[i & 63]; }

void entry(void) { ExitProcess((UINT)(ULONG_PTR)tls_slot(3)); }
