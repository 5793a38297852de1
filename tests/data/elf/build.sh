#!/usr/bin/env bash
# Rebuilds the ELF fixtures in this directory (gcc and binutils; the i386 ones need only
# gcc -m32 to assemble and ld's elf_i386 emulation, no 32-bit C library).
#
#   hello_dyn, hello_static, hello_stripped   amd64 programs of hello.c (glibc)
#   libfixture.so                             shared object: function, object and ifunc exports
#   tiny_i386                                 i386 static program without a C library
#   os_*                                      one operating-system hint each (osguess.S):
#     os_osabi_freebsd      hello_dyn with EI_OSABI 9 (its notes still say Linux)
#     os_abitag_freebsd     GNU ABI-tag note, OS word 3, in a PT_NOTE
#     os_note_openbsd       "OpenBSD" note in a PT_NOTE
#     os_note_android       "Android" note in a PT_NOTE
#     os_shnote_netbsd      "NetBSD" note in a section that no segment maps
#     os_second_note        ABI tag behind another note (not seen): unknown
#     os_ident_alpine       .comment "GCC: (Alpine ...)"
#     os_ident_android_needed  .comment naming Ubuntu, needs libandroid.so: android
#     os_linker             interpreter /lib64/ld-linux-x86-64.so.2 only
#     os_glibc_amd64        needs GLIBC_2.2.5 (interpreter /lib/ld.so): linux
#     os_glibc_hurd_i386    i386, needs GLIBC_2.0, interpreter /lib/ld.so: hurd
#     os_needed_hurd        needs libhurduser.so
#     os_symtab_linux       a symbol named linux_syscall_entry
#     os_go_inline_linux, os_go_inline_windows, os_go_pointer_freebsd   Go build information
#     os_go_source_netbsd, os_go_rt0_openbsd   Go runtime source paths
#     os_vdso               vDSO strings
#     os_none               no hint at all: unknown
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

gcc -O2 -fno-asynchronous-unwind-tables -o hello_dyn hello.c
gcc -Os -static -s -o hello_static hello.c
strip -o hello_stripped hello_dyn
gcc -O2 -shared -fPIC -o libfixture.so libfixture.c

python3 - <<'PY'
b = bytearray(open("hello_dyn", "rb").read())
b[7] = 9  # ELFOSABI_FREEBSD
open("os_osabi_freebsd", "wb").write(bytes(b))
PY

# Stand-in shared libraries: name (soname), version, bits.
fakelib() {
  local soname=$1 version=$2 bits=$3
  sed "s/VERSION_PLACEHOLDER/$version/" fake.map > "$tmp/$soname.map"
  gcc -m$bits -shared -fPIC -nostdlib -fno-ident -Wl,--build-id=none -Wl,-soname,$soname \
    -Wl,--version-script,"$tmp/$soname.map" -o "$tmp/$soname" fakelib.c
}
fakelib libc.so.6 GLIBC_2.2.5 64
mkdir -p "$tmp/32" && (cd "$tmp/32" && true)
sed "s/VERSION_PLACEHOLDER/GLIBC_2.0/" fake.map > "$tmp/libc32.map"
gcc -m32 -shared -fPIC -nostdlib -fno-ident -Wl,--build-id=none -Wl,-soname,libc.so.6 \
  -Wl,--version-script,"$tmp/libc32.map" -o "$tmp/32/libc.so.6" fakelib.c
fakelib libhurduser.so.0.3 HURD_0.3 64
fakelib libandroid.so ANDROID 64

# os <name> <bits> <gcc flags...>
os() {
  local name=$1 bits=$2
  shift 2
  gcc -m$bits -nostdlib -fno-ident -Wl,--build-id=none -Wl,-z,noseparate-code -o "$name" osguess.S "$@"
}
os tiny_i386 32 -static -Wl,-s
os os_abitag_freebsd 64 -static -DABI_TAG_OS=3 -Wl,-s
os os_note_openbsd 64 -static '-DOWNER_NOTE="OpenBSD"' -Wl,-s
os os_note_android 64 -static '-DOWNER_NOTE="Android"' -Wl,-s
os os_shnote_netbsd 64 -static '-DSECTION_ONLY_NOTE="NetBSD"' -Wl,-s
os os_second_note 64 -static -DSECOND_NOTE_FREEBSD -Wl,-s
os os_ident_alpine 64 -static '-DCOMMENT="GCC: (Alpine 12.2.1_git20220924-r10) 12.2.1 20220924"' -Wl,-s
os os_ident_android_needed 64 -no-pie -DCALL_FAKE '-DCOMMENT="GCC: (Ubuntu 12.3.0-1ubuntu1~22.04) 12.3.0"' \
  -Wl,--dynamic-linker=/system/bin/linker64 "$tmp/libandroid.so" -Wl,-s
os os_linker 64 -pie -Wl,--dynamic-linker=/lib64/ld-linux-x86-64.so.2 -Wl,-s
os os_glibc_amd64 64 -no-pie -DCALL_FAKE -Wl,--dynamic-linker=/lib/ld.so "$tmp/libc.so.6" -Wl,-s
os os_glibc_hurd_i386 32 -no-pie -DCALL_FAKE -Wl,--dynamic-linker=/lib/ld.so "$tmp/32/libc.so.6" -Wl,-s
os os_needed_hurd 64 -no-pie -DCALL_FAKE -Wl,--dynamic-linker=/lib/ld.so "$tmp/libhurduser.so.0.3" -Wl,-s
os os_symtab_linux 64 -static -DSYMBOL_LINUX
os os_go_inline_linux 64 -static '-DGO_INLINE_GOOS="linux"' -Wl,-s
os os_go_inline_windows 64 -static '-DGO_INLINE_GOOS="windows"' -Wl,-s
os os_go_pointer_freebsd 64 -static '-DGO_POINTER_GOOS="freebsd"' -Wl,-s
os os_go_source_netbsd 64 -static '-DGO_SOURCE_PATH="/usr/lib/go-1.19/src/runtime/os_netbsd.go"' -Wl,-s
os os_go_rt0_openbsd 64 -static '-DGO_SOURCE_PATH="/usr/local/go/src/runtime/rt0_openbsd_amd64.s"' -Wl,-s
os os_vdso 64 -static -DVDSO_STRINGS -Wl,-s
os os_none 64 -static -Wl,-s
