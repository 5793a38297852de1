#!/bin/sh
# Rebuilds the fixtures of tests/cli/viv_rules.sh from their sources. The binaries are
# committed, so the tests need none of these tools: nasm, the mingw-w64 cross compilers
# (i686 and x86_64) and gcc for Linux amd64.
#
# The Windows programs are linked without the C runtime start-up code (-nostartfiles, own
# entry point) so that only the fixture's functions are analysed; -O1 keeps the constants and
# the calls the rules look for. The Linux programs are position-independent, as Debian
# builds programs (linked at address 0, calls through the PLT); elf_net_rwx is also linked
# at a fixed address (-no-pie, calls through the global offset table with -fno-plt), and
# both builds must match the same rules.
set -eu
cd "$(dirname "$0")"

nasm -f bin -o sc32_techniques.bin sc32_techniques.asm
nasm -f bin -o sc64_techniques.bin sc64_techniques.asm

i686-w64-mingw32-gcc -O1 -s -nostartfiles -Wl,--no-insert-timestamp -Wl,-e,_entry@0 -o pe32_fixture.exe pe32_fixture.c \
  -lnetapi32 -lwininet -ladvapi32 -luser32 -lkernel32
x86_64-w64-mingw32-gcc -O1 -s -nostartfiles -Wl,--no-insert-timestamp -Wl,-e,entry -o pe64_fixture.exe pe64_fixture.c \
  -lws2_32 -lntdll -ladvapi32 -luser32 -lkernel32
x86_64-w64-mingw32-gcc -O1 -s -nostartfiles -Wl,--no-insert-timestamp -Wl,-e,entry -o pe64_edges_has.exe pe64_edges.c \
  -luser32 -lkernel32
x86_64-w64-mingw32-gcc -O1 -s -nostartfiles -Wl,--no-insert-timestamp -Wl,-e,entry -DNEAR_MISSES -o pe64_edges_near.exe \
  pe64_edges.c -luser32 -lkernel32

gcc -O1 -s -o elf_fixture elf_fixture.c
gcc -O1 -s -o elf_edges_has elf_edges.c
gcc -O1 -s -DNEAR_MISSES -o elf_edges_near elf_edges.c
gcc -O1 -s -o elf_net_rwx_pie elf_net_rwx.c
gcc -O1 -no-pie -fno-plt -s -o elf_net_rwx_nopie elf_net_rwx.c

# network
# pe64_network.exe imports from win32u.dll, vaultcli.dll and libcurl.dll, for which the cross
# compiler has no import libraries: they are made from network_*.def for the link and not kept.
NETLIBS=$(mktemp -d)
x86_64-w64-mingw32-dlltool -d network_vaultcli.def -l "$NETLIBS/libvaultcli.a"
x86_64-w64-mingw32-dlltool -d network_libcurl.def -l "$NETLIBS/libcurl.a"
x86_64-w64-mingw32-dlltool -d network_win32u.def -l "$NETLIBS/libwin32u.a"
x86_64-w64-mingw32-gcc -O1 -s -nostartfiles -Wl,--no-insert-timestamp -Wl,-e,entry -o pe64_network.exe pe64_network.c \
  -L"$NETLIBS" -lvaultcli -lcurl -lwin32u -lwinhttp -lwininet -lurlmon -ldnsapi -liphlpapi -lws2_32 -lmpr -lcredui -lcrypt32 \
  -ldbghelp -lsrclient -lavicap32 -lwinmm -lshell32 -lgdi32 -luser32 -ladvapi32 -lntdll -lkernel32
x86_64-w64-mingw32-gcc -O1 -s -nostartfiles -Wl,--no-insert-timestamp -Wl,-e,entry -DNEAR_MISSES -o pe64_network_near.exe \
  pe64_network.c -lwininet -ldnsapi -lws2_32 -lmpr -lcrypt32 -ldbghelp -luser32 -ladvapi32 -lkernel32
rm -rf "$NETLIBS"
