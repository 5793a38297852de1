#!/usr/bin/env bash
# Rebuilds the .NET fixtures from their C# sources with mono's mcs (scripts/setup.sh --dev)
# and derives the ones a C# compiler cannot make. Run from anywhere; the outputs are
# committed, so CI needs no compiler.
set -euo pipefail
cd "$(dirname "$0")"

MCS=(mcs -nologo -debug- -deterministic)

"${MCS[@]}" -out:features.exe features.cs
"${MCS[@]}" -target:library -out:empty.dll empty.cs
"${MCS[@]}" -out:anycpu.exe platform.cs
"${MCS[@]}" -platform:x86 -out:x86.exe platform.cs
"${MCS[@]}" -platform:x64 -out:x64.exe platform.cs
"${MCS[@]}" -unsafe -r:System.Drawing.dll -r:System.Windows.Forms.dll -r:System.Security.dll \
  -out:capabilities.exe capabilities.cs
"${MCS[@]}" -out:near_misses.exe near_misses.cs
"${MCS[@]}" -out:obfuscated.exe obfuscated.cs

# Mixed mode: the x86 build with the CLR header's ILONLY flag cleared, as a C++/CLI linker
# writes it for an image that holds native code.
python3 - <<'PY'
import struct
data = bytearray(open("x86.exe", "rb").read())
pe = struct.unpack_from("<I", data, 0x3C)[0]
opt = pe + 24
dirs = opt + (96 if struct.unpack_from("<H", data, opt)[0] == 0x10B else 112)
clr_rva = struct.unpack_from("<I", data, dirs + 14 * 8)[0]
sections = opt + struct.unpack_from("<H", data, pe + 20)[0]
for i in range(struct.unpack_from("<H", data, pe + 6)[0]):
    s = sections + 40 * i
    vsize, va, rawsize, raw = struct.unpack_from("<IIII", data, s + 8)
    if va <= clr_rva < va + max(vsize, rawsize):
        flags_at = clr_rva - va + raw + 16
        struct.pack_into("<I", data, flags_at, struct.unpack_from("<I", data, flags_at)[0] & ~1)
open("mixed_mode.exe", "wb").write(data)
PY
