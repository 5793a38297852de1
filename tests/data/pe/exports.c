/* A DLL with named exports at fixed ordinals, an export by ordinal only and a forwarded
   export (see exports.def). */
#include <windows.h>

__declspec(dllexport) int __cdecl fixture_add(int a, int b) { return a + b; }
__declspec(dllexport) int __cdecl fixture_mul(int a, int b) { return a * b; }
int __cdecl fixture_hidden(int a) { return a - 1; }
int fixture_counter = 7;

HANDLE __cdecl CreateFileA_hook(void) { return CreateFileA("C:\\x", 0, 0, NULL, OPEN_EXISTING, 0, NULL); }

BOOL WINAPI DllMain(HINSTANCE h, DWORD reason, LPVOID reserved) { return TRUE; }
