#!/bin/sh
# Rebuilds the fixtures of tests/cli/viv_rules.sh from their sources. The binaries are
# committed, so the tests need none of these tools: nasm, the mingw-w64 cross compilers
# (i686 and x86_64) and gcc for Linux amd64.
#
# The Windows programs are linked without the C runtime start-up code (-nostartfiles, own
# entry point) so that only the fixture's functions are analysed; -O1 keeps the constants and
# the calls the rules look for. The Linux program is linked at a fixed address (-no-pie)
# so that small constants are not mistaken for addresses, and calls go through the global
# offset table (-fno-plt).
set -eu
cd "$(dirname "$0")"

nasm -f bin -o sc32_techniques.bin sc32_techniques.asm
nasm -f bin -o sc64_techniques.bin sc64_techniques.asm

i686-w64-mingw32-gcc -O1 -s -nostartfiles -Wl,--no-insert-timestamp -Wl,-e,_entry@0 -o pe32_fixture.exe pe32_fixture.c \
  -lnetapi32 -lwininet -ladvapi32 -luser32 -lkernel32
x86_64-w64-mingw32-gcc -O1 -s -nostartfiles -Wl,--no-insert-timestamp -Wl,-e,entry -o pe64_fixture.exe pe64_fixture.c \
  -lws2_32 -lntdll -ladvapi32 -luser32 -lkernel32

gcc -O1 -no-pie -fno-plt -fcf-protection=none -s -o elf_fixture elf_fixture.c
