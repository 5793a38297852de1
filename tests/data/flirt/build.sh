#!/usr/bin/env bash
# Rebuilds the library-recognition fixtures from their C sources with Debian's mingw-w64
# cross compilers (gcc-mingw-w64, win32 threads):
#   t_i686.o            the .pat generator's worked example (compiled, not linked)
#   progN_{x64,x86}.exe statically linked programs (prog3 in C++), stripped
#   progN_{x64,x86}.syms  their function symbols before stripping: "address name origin"
#                       with origin "own" for functions of progN.c, "runtime" otherwise
set -euo pipefail
cd "$(dirname "$0")"
# Arguments: the program sources to rebuild (default: all).
i686-w64-mingw32-gcc -O2 -fno-inline -c t.c -o t_i686.o
sources=("$@")
[[ ${#sources[@]} -gt 0 ]] || sources=(prog1.c prog2.c prog3.cpp)
for src in "${sources[@]}"; do
  prog=${src%.*}
  if [[ $src == *.c ]]; then driver=gcc; else driver=g++; fi
  for arch in x64 x86; do
    case $arch in
      x64) cc=x86_64-w64-mingw32-$driver; nm=x86_64-w64-mingw32-nm; strip=x86_64-w64-mingw32-strip ;;
      x86) cc=i686-w64-mingw32-$driver; nm=i686-w64-mingw32-nm; strip=i686-w64-mingw32-strip ;;
    esac
    tmp=$(mktemp -d)
    $cc -O2 -c $src -o "$tmp/$prog.o"
    $cc -static -o "$tmp/$prog.exe" "$tmp/$prog.o" -lm
    own=$($nm --defined-only "$tmp/$prog.o" | awk '$2 ~ /^[Tt]$/ {print $3}' | sort -u)
    $nm --defined-only "$tmp/$prog.exe" | awk '$2 ~ /^[Tt]$/ && $3 !~ /^\./ {print $1, $3}' | sort |
      while read -r addr name; do
        if grep -qxF -- "$name" <<<"$own"; then echo "$addr $name own"; else echo "$addr $name runtime"; fi
      done > ${prog}_$arch.syms
    $strip -o ${prog}_$arch.exe "$tmp/$prog.exe"
    rm -rf "$tmp"
  done
done
