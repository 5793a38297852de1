#!/usr/bin/env bash
# Regenerates our embedded library signatures under sigs/ from the mingw-w64 runtime and
# support libraries installed by Debian 12 (packages mingw-w64-x86-64-dev,
# mingw-w64-i686-dev, gcc-mingw-w64-x86-64-win32, gcc-mingw-w64-i686-win32), with the
# .pat generator velk-pat (built from src/tools/velk_pat.cpp).
#
#   scripts/make_sigs.sh [path/to/velk-pat]      (default: build/velk-pat)
#
# Per architecture, one file mingw-w64-<arch>.pat.gz holds the C runtime start-up objects, libmingw32, libmingwex,
# libmsvcrt (its code objects; import stubs carry no code), libmoldname, winpthreads,
# libgcc, libgcc_eh, libssp and the static C++ library libstdc++. They go through one
# velk-pat run so that functions with the same bytes in two libraries are seen. Lines whose bytes occur under two names within one file are
# dropped by velk-pat; tails are cut to 64 bytes to keep the files small and quick to load.
set -euo pipefail
cd "$(dirname "$0")/.."
PAT=${1:-build/velk-pat}
GCCVER=12-win32
for triple in x86_64-w64-mingw32 i686-w64-mingw32; do
  lib=/usr/$triple/lib
  gcc=/usr/lib/gcc/$triple/$GCCVER
  inputs=(
    "$lib/crt2.o" "$lib/crt1.o" "$lib/dllcrt2.o" "$lib/crt2u.o" "$lib/crt1u.o"
    "$lib/CRT_fp10.o" "$lib/CRT_fp8.o" "$lib/CRT_glob.o" "$lib/CRT_noglob.o" "$lib/binmode.o" "$lib/txtmode.o"
    "$gcc/crtbegin.o" "$gcc/crtend.o"
    "$lib/libmingw32.a" "$lib/libmingwex.a" "$lib/libmsvcrt.a" "$lib/libmoldname.a"
    "$lib/libmingwthrd.a" "$lib/libwinpthread.a"
    "$gcc/libgcc.a" "$gcc/libgcc_eh.a" "$gcc/libssp.a" "$gcc/libstdc++.a"
  )
  existing=()
  for f in "${inputs[@]}"; do [[ -f $f ]] && existing+=("$f"); done
  arch=${triple%%-*}
  "$PAT" -o "sigs/mingw-w64-$arch.pat.gz" --max-tail 64 "${existing[@]}"
  f=sigs/mingw-w64-$arch.pat.gz
  echo "$f: $(zcat "$f" | wc -l) lines, $(stat -c %s "$f") bytes"
done
