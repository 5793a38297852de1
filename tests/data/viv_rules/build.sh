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

# evasion
# The evasion, loading and persistence fixtures of tests/cli/rules_evasion.sh. pe64_evasion
# keeps the frame pointer, so that structure offsets are read through other registers than
# rbp (the analysis takes rbp-relative operands for stack variables). The marker programs
# import Visual Basic's and the .NET host's start functions from import libraries made from
# the .def files here.
x86_64-w64-mingw32-gcc -O1 -fno-omit-frame-pointer -s -nostartfiles -Wl,--no-insert-timestamp -Wl,-e,entry \
  -o pe64_evasion.exe pe64_evasion.c -lntdll -lktmw32 -liphlpapi -lwinspool -lshell32 -ladvapi32 -luser32 -lkernel32 -lmsvcrt
i686-w64-mingw32-gcc -O1 -falign-functions=16 -s -nostartfiles -Wl,--no-insert-timestamp -Wl,-e,_entry@0 \
  -o pe32_evasion.exe pe32_evasion.c -ladvapi32 -luser32 -lkernel32
gcc -O1 -s -o elf_evasion elf_evasion.c
gcc -O1 -s -DNEAR_MISSES -o elf_evasion_near elf_evasion.c
EVASION_LIBS=$(mktemp -d)
i686-w64-mingw32-dlltool -k -d msvbvm60_evasion.def -l "$EVASION_LIBS/libmsvbvm60.a"
i686-w64-mingw32-dlltool -k -d mscoree_evasion.def -l "$EVASION_LIBS/libmscoree_evasion.a"
for kind in packers installers runtimes; do
  i686-w64-mingw32-gcc -O1 -s -nostartfiles -Wl,--no-insert-timestamp -Wl,-e,_entry@0 -Wl,--kill-at \
    -D"$(echo $kind | tr a-z A-Z)" -o "pe32_${kind}_evasion.exe" markers_evasion.c \
    -L"$EVASION_LIBS" -lmsvbvm60 -lmscoree_evasion -lkernel32
done
rm -rf "$EVASION_LIBS"

# host: the host-interaction fixtures, each with a near-miss build (-DNEAR_MISSES).
HOST_LIBS="-lntdll -ladvapi32 -luser32 -lkernel32 -lshell32 -lole32 -luuid -lnetapi32 -liphlpapi -lwlanapi -lsetupapi \
  -lwtsapi32 -lpsapi -lsecur32 -lws2_32"
x86_64-w64-mingw32-gcc -O1 -s -nostartfiles -Wl,--no-insert-timestamp -Wl,-e,entry -Wno-multichar -o pe64_host.exe \
  pe64_host.c $HOST_LIBS
x86_64-w64-mingw32-gcc -O1 -s -nostartfiles -Wl,--no-insert-timestamp -Wl,-e,entry -Wno-multichar -DNEAR_MISSES \
  -o pe64_host_near.exe pe64_host.c $HOST_LIBS
gcc -O1 -s -o elf_host elf_host.c
gcc -O1 -s -DNEAR_MISSES -o elf_host_near elf_host.c

# data
x86_64-w64-mingw32-gcc -O1 -s -nostartfiles -Wl,--no-insert-timestamp -Wl,-e,entry -o pe64_data.exe pe64_data.c \
  -lbcrypt -lcrypt32 -lntdll -ladvapi32 -lkernel32
x86_64-w64-mingw32-gcc -O1 -s -nostartfiles -Wl,--no-insert-timestamp -Wl,-e,entry -DNEAR_MISSES -o pe64_data_near.exe \
  pe64_data.c -lntdll -ladvapi32 -lkernel32
gcc -O1 -s -o elf_data elf_data.c -lz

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
