#!/usr/bin/env bash
# Rebuilds the PE fixtures in this directory (needs: scripts/setup.sh --dev).
#   capabilities{32,64}.exe  sockets, registry, processes, files, crypto and strings; ntohl
#                            imported by ordinal, MessageBoxA delay-loaded
#   exports{32,64}.dll       exports at fixed ordinals, one by ordinal only, one forwarded
#   embedded64.exe           packed64.exe followed by exports64.dll and by exports32.dll
#                            XOR-encoded with 0x55 (an overlay holding two embedded PEs)
#   packed64.exe             few imports, sections renamed UPX0/UPX1
#   hello_dotnet.exe         a .NET program (CLR header)
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

for bits in 32 64; do
  if [[ $bits == 32 ]]; then
    tc=i686-w64-mingw32
    sed 's/^;.*//' ws2_ordinals.def > "$tmp/ws2.def"
    sed 's/^;.*//' delay_user32.def > "$tmp/user32.def"
  else
    tc=x86_64-w64-mingw32
    sed -e 's/^;.*//' -e 's/@[0-9]* / /' -e 's/@[0-9]*$//' ws2_ordinals.def > "$tmp/ws2.def"
    sed -e 's/^;.*//' -e 's/@[0-9]*$//' delay_user32.def > "$tmp/user32.def"
  fi
  $tc-dlltool -k --def "$tmp/ws2.def" --output-lib "$tmp/libws2ord.a"
  $tc-dlltool -k --def "$tmp/user32.def" --output-delaylib "$tmp/libdelayuser32.a"
  $tc-gcc -Os -Wl,--no-insert-timestamp -fno-asynchronous-unwind-tables -o "$tmp/capabilities$bits.exe" capabilities.c \
    -L"$tmp" -lws2ord -ldelayuser32 -lws2_32 -ladvapi32
  # GNU ld links the delay-load descriptor but leaves data directory 13 empty; the
  # descriptor sits in .text without a terminating entry. Copy it, plus an all-zero entry,
  # into the slack after the section table and point the directory there.
  desc=$($tc-nm "$tmp/capabilities$bits.exe" | awk '/DELAY_IMPORT_DESCRIPTOR/ {print $1}')
  $tc-strip -o capabilities$bits.exe "$tmp/capabilities$bits.exe"
  python3 - capabilities$bits.exe "$desc" <<'PY'
import struct, sys
path, desc_va = sys.argv[1], int(sys.argv[2], 16)
b = bytearray(open(path, "rb").read())
nt = struct.unpack_from("<I", b, 0x3C)[0]
nsec, opt_size = struct.unpack_from("<H", b, nt + 6)[0], struct.unpack_from("<H", b, nt + 20)[0]
opt = nt + 24
plus = struct.unpack_from("<H", b, opt)[0] == 0x20B
base = struct.unpack_from("<Q", b, opt + 24)[0] if plus else struct.unpack_from("<I", b, opt + 28)[0]
size_of_headers = struct.unpack_from("<I", b, opt + 60)[0]
table_end = opt + opt_size + 40 * nsec
slot = size_of_headers - 64
assert slot >= table_end and not any(b[slot:size_of_headers]), "no room in the headers"
rva = desc_va - base
secs = [struct.unpack_from("<IIII", b, opt + opt_size + 40 * i + 8) for i in range(nsec)]
vsize, va, rsize, raw = next(s for s in secs if s[1] <= rva < s[1] + s[0])
b[slot:slot + 32] = b[raw + rva - va:raw + rva - va + 32]
dirs = opt + (112 if plus else 96)
struct.pack_into("<II", b, dirs + 13 * 8, slot, 64)
open(path, "wb").write(bytes(b))
PY
  $tc-gcc -Os -s -Wl,--no-insert-timestamp -shared -o exports$bits.dll exports.c exports.def -Wl,--enable-stdcall-fixup
done
x86_64-w64-mingw32-gcc -Os -s -Wl,--no-insert-timestamp -nostartfiles -nodefaultlibs -e start -Wl,--disable-runtime-pseudo-reloc -o "$tmp/packed64.exe" packed.c -lkernel32

x86_64-w64-mingw32-objcopy --rename-section .text=UPX0 --rename-section .data=UPX1 \
  "$tmp/packed64.exe" packed64.exe

python3 - <<'PY'
base = open("packed64.exe", "rb").read()
plain = open("exports64.dll", "rb").read()
enc = bytes(b ^ 0x55 for b in open("exports32.dll", "rb").read())
pad = b"\0" * (-len(base) % 16)
open("embedded64.exe", "wb").write(base + pad + plain + enc)
PY

mcs -nologo -out:hello_dotnet.exe hello.cs
