// Windows amd64 fixtures for the edges of rules, built twice: pe64_edges_has.exe polls every
// key in a loop (a keylogger); pe64_edges_near.exe (-DNEAR_MISSES) is ordinary compiled code that
// looks like it: a loop that asks for the escape key only, and a read of the thread
// environment block through NtCurrentTeb() (here a thread-local slot), which every Windows
// program does and which in a PE file is no capability worth reporting.
#include <windows.h>

volatile LONG_PTR sink;

#ifndef NEAR_MISSES
__declspec(noinline) void poll_keys(void) {
  for (;;) {
    for (int vk = 8; vk <= 0xFE; ++vk)
      if (GetAsyncKeyState(vk) & 1) sink += vk;
    Sleep(10);
  }
}

void entry(void) {
  if (sink == 12345) poll_keys();
  ExitProcess(0);
}
#else
__declspec(noinline) void* tls_slot(unsigned i) { return ((void**)((char*)NtCurrentTeb() + 0x1480))[i & 63]; }

__declspec(noinline) void wait_for_escape(void) {
  while (!(GetAsyncKeyState(VK_ESCAPE) & 0x8000)) Sleep(50);
}

void entry(void) {
  if (sink == 12345) wait_for_escape();
  ExitProcess((UINT)(ULONG_PTR)tls_slot(3));
}
#endif
