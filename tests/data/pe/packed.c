/* A tiny program with few imports whose sections are renamed to look packed. */
#include <windows.h>

int start(void) {
  HMODULE k = LoadLibraryA("kernel32.dll");
  FARPROC p = GetProcAddress(k, "VirtualProtect");
  return p != NULL;
}
