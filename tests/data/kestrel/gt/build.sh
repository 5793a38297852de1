#!/bin/sh
# Builds the ground-truth fixtures of scripts/kestrel_accuracy.py: each program is
# compiled unstripped, its function starts (function symbols inside .text) are written to
# NAME.funcs, and only the stripped copy NAME.bin is kept. Needs gcc/g++ with multilib
# (i386) and the mingw-w64 cross compilers. The outputs are committed; run this after
# changing a source or to rebuild with other compilers.
set -e
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

truth() { python3 ../../../../scripts/kestrel_accuracy.py truth "$1"; }

build_elf() {  # name compiler flags...
  name=$1; shift
  "$@" -o "$tmp/$name"
  truth "$tmp/$name" > "$name.funcs"
  strip -o "$name.bin" "$tmp/$name"
}
build_pe() {  # name strip-tool compiler flags...
  name=$1; stripper=$2; shift 2
  "$@" -o "$tmp/$name.exe"
  truth "$tmp/$name.exe" > "$name.funcs"
  $stripper -o "$name.bin" "$tmp/$name.exe"
}

build_elf c_gcc_O0_amd64 gcc -O0 prog.c
build_elf c_gcc_O2_amd64 gcc -O2 prog.c
build_elf c_gcc_O0_i386 gcc -m32 -O0 prog.c
build_elf c_gcc_O2_i386 gcc -m32 -O2 prog.c
build_elf cpp_gcc_O2_amd64 g++ -O2 prog.cpp
build_pe c_mingw_O2_pe32 i686-w64-mingw32-strip i686-w64-mingw32-gcc -O2 prog.c
build_pe c_mingw_O2_pe64 x86_64-w64-mingw32-strip x86_64-w64-mingw32-gcc -O2 prog.c
build_pe cpp_mingw_O2_pe64 x86_64-w64-mingw32-strip x86_64-w64-mingw32-g++ -O2 prog.cpp
