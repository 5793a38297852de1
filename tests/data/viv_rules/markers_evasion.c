// The file-scope markers of packers, installers, runtimes and statically linked libraries,
// built into three small i386 programs (one per -D choice below), so that each rule of those
// namespaces is proven on a file that carries its marker: a section name, a text the tool
// writes, or an import. Nothing here is packed or installed; only the markers are real.
#include <windows.h>

#define SECTION(name) __attribute__((section(name), used)) static const char
#define MARK(id, s) __attribute__((used)) static const char id[] = s

#if defined(PACKERS)
// Section names the packers give their stubs and packed data, and the loader-only import
// table of an unpacking stub (LoadLibrary, GetProcAddress, ExitProcess and nothing else that
// compiled programs import).
SECTION("UPX0") upx[16] = "upx";
SECTION(".aspack") aspack[16] = "aspack";
SECTION(".enigma1") enigma[16] = "enigma";
SECTION("kkrunchy") kkrunchy[16] = "kkrunchy";
SECTION("MEW") mew[16] = "mew";
SECTION(".MPRESS1") mpress[16] = "mpress";
SECTION(".neolite") neolite[16] = "neolite";
SECTION(".nsp0") nspack[16] = "nspack";
SECTION("PEC2TO") pecompact[16] = "pecompact";
SECTION(".petite") petite[16] = "petite";
SECTION(".RLPack") rlpack[16] = "rlpack";
SECTION(".themida") themida[16] = "themida";
SECTION(".vmp0") vmprotect[16] = "vmprotect";

void __stdcall entry(void) {
  HMODULE k = LoadLibraryA("user32.dll");
  if (!GetProcAddress(k, "MessageBoxA")) ExitProcess(1);
  ExitProcess(0);
}
#elif defined(INSTALLERS)
// The texts and the section that installer engines and self-extracting archives carry.
MARK(sfx, ";!@Install@!UTF-8!\nTitle=\"Fixture\"\n;!@InstallEnd@!");
MARK(inno, "Inno Setup Setup Data (6.2.0)");
MARK(nsis, "Nullsoft Install System v3.08");
SECTION(".wixburn") burn[16] = "burn";

void __stdcall entry(void) { ExitProcess(0); }
#elif defined(RUNTIMES)
// Texts of script compilers, language runtimes and bundlers; version texts of libraries
// linked in statically; the exports of a COM server; the runtime imports of Visual Basic
// programs and of programs that host the .NET runtime.
MARK(ahk, "<COMPILER: v1.1.36.02>\n>AUTOHOTKEY SCRIPT<");
MARK(au3, "AU3!EA06");
MARK(bundle, "DOTNET_BUNDLE_EXTRACT_BASE_DIR");
MARK(go, "\xff Go build ID: \"fixture/fixture\"");
MARK(py2exe, "PY2EXE_VERBOSE");
MARK(pyi, "_MEIPASS2");
MARK(rust, "/rustc/90b35a6239c3d8bdabc530a6a0816f7ff89a0aaf/library/std/src/rt.rs");
MARK(lua, "$LuaVersion: Lua 5.4.6  Copyright (C) 1994-2023 Lua.org, PUC-Rio $");
MARK(openssl, "OpenSSL 3.0.11 19 Sep 2023");
MARK(sqlite, "SQLite format 3");
MARK(zlib, " inflate 1.2.13 Copyright 1995-2022 Mark Adler ");

extern void __stdcall ThunRTMain(void*);
extern HRESULT __stdcall CLRCreateInstance(REFCLSID, REFIID, LPVOID*);

__declspec(dllexport) HRESULT __stdcall DllGetClassObject(REFCLSID c, REFIID i, LPVOID* p) {
  return CLRCreateInstance(c, i, p);
}

void __stdcall entry(void) { ThunRTMain(NULL); }
#endif
