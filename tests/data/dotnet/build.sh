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
"${MCS[@]}" -target:library -out:methods.dll methods.cs
"${MCS[@]}" -out:method_near_misses.exe method_near_misses.cs
"${MCS[@]}" -target:library -r:System.Management.dll -r:System.ServiceProcess.dll -r:System.Security.dll \
  -out:parity.dll parity.cs
"${MCS[@]}" -target:library -r:System.Management.dll -out:parity_near_misses.dll parity_near_misses.cs
# What C# does not emit (prefixes, jmp, calli, filter and fault handlers), in IL.
ilasm /dll /quiet /output:opcodes.dll opcodes.il >/dev/null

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

# Damaged copies of features.exe for the reader's tests and the fuzz corpus: row counts far
# past the tables stream, heap indexes past their heaps, nesting and scope chains that loop,
# a tables stream that claims all 64 tables, and a file cut inside its tables.
mkdir -p malformed
python3 - <<'PY'
import struct

def metadata(data):
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    opt = pe + 24
    dirs = opt + (96 if struct.unpack_from("<H", data, opt)[0] == 0x10B else 112)
    nsec = struct.unpack_from("<H", data, pe + 6)[0]
    sections = opt + struct.unpack_from("<H", data, pe + 20)[0]
    def off(rva):
        for i in range(nsec):
            vsize, va, rawsize, raw = struct.unpack_from("<IIII", data, sections + 40 * i + 8)
            if va <= rva < va + max(vsize, rawsize):
                return rva - va + raw
    clr = off(struct.unpack_from("<I", data, dirs + 14 * 8)[0])
    root = off(struct.unpack_from("<I", data, clr + 8)[0])
    length = struct.unpack_from("<I", data, root + 12)[0]
    at = root + 16 + length + 2
    count = struct.unpack_from("<H", data, at)[0]
    at += 2
    streams = {}
    for _ in range(count):
        o, size = struct.unpack_from("<II", data, at)
        name = data[at + 8:data.index(0, at + 8)].decode()
        streams[name] = (root + o, size, at)
        at += 8 + (len(name) + 4) // 4 * 4
    return streams

base = bytearray(open("features.exe", "rb").read())
streams = metadata(base)
tables = streams["#~"][0]
valid = struct.unpack_from("<Q", base, tables + 8)[0]
counts = tables + 24

def count_at(table):
    return counts + 4 * bin(valid & ((1 << table) - 1)).count("1")

def row_at(table, row, sizes):
    """File offset of a row, with every index 2 bytes wide (a small assembly)."""
    at = counts + 4 * bin(valid).count("1")
    for t in range(table):
        if valid >> t & 1:
            at += struct.unpack_from("<I", base, count_at(t))[0] * sizes[t]
    return at + (row - 1) * sizes[table]

# Row sizes of the tables before NestedClass with 2-byte indexes and heap offsets.
SIZES = {0: 10, 1: 6, 2: 14, 3: 2, 4: 6, 5: 2, 6: 14, 7: 2, 8: 6, 9: 4, 10: 6, 11: 6, 12: 6, 13: 4, 14: 6,
         15: 8, 16: 6, 17: 2, 18: 4, 19: 2, 20: 6, 21: 4, 22: 2, 23: 6, 24: 6, 25: 6, 26: 2, 27: 2, 28: 8,
         29: 6, 30: 8, 31: 4, 32: 22, 33: 4, 34: 12, 35: 20, 36: 6, 37: 14, 38: 8, 39: 14, 40: 12, 41: 4}

def write(name, data):
    open(f"malformed/{name}", "wb").write(data)

d = bytearray(base)
struct.pack_into("<I", d, count_at(2), 0xFFFFFFFF)
write("huge_row_counts.exe", d)

d = bytearray(base)
for heap in ("#Strings", "#Blob", "#US"):
    struct.pack_into("<I", d, streams[heap][2] + 4, 4)
write("heap_offsets_past_end.exe", d)

d = bytearray(base)
nested = row_at(0x29, 1, SIZES)
struct.pack_into("<HH", d, nested, 3, 4)  # C (row 4) encloses B (row 3), which encloses C
typeref = row_at(0x01, 1, SIZES)
struct.pack_into("<H", d, typeref, 2 << 2 | 3)  # TypeRef 1 scoped by TypeRef 2 ...
struct.pack_into("<H", d, typeref + 6, 1 << 2 | 3)  # ... and TypeRef 2 by TypeRef 1
write("cyclic_nesting.exe", d)

d = bytearray(base)
struct.pack_into("<Q", d, tables + 8, 0xFFFFFFFFFFFFFFFF)
write("all_64_tables.exe", d)

write("cut_in_tables.exe", bytes(base[:tables + 200]))

# One table more than ECMA-335 defines (0x2D), with a row count of its own inserted after
# the others: the stream and the heaps after it move by four bytes, taken from the zero
# padding at the end of the section.
d = bytearray(base)
struct.pack_into("<Q", d, tables + 8, valid | 1 << 0x2D)
insert = counts + 4 * bin(valid).count("1")
root = min(o - 0 for o, _, _ in streams.values())
for name, (o, size, header) in streams.items():
    if o > tables:
        struct.pack_into("<I", d, header, struct.unpack_from("<I", d, header)[0] + 4)
struct.pack_into("<I", d, streams["#~"][2] + 4, streams["#~"][1] + 4)
end = max(o + size for o, size, _ in streams.values())
assert d[end:end + 4] == b"\0\0\0\0", "no padding after the metadata"
d[insert:end + 4] = struct.pack("<I", 1) + d[insert:end]
write("unknown_table.exe", d)
PY
mkdir -p ../../../fuzz/corpus/dotnet
cp features.exe empty.dll x64.exe mixed_mode.exe methods.dll opcodes.dll malformed/*.exe ../../../fuzz/corpus/dotnet/

# The CIL decoder's corpus: the code bytes of every method body of the IL fixture and of
# methods.dll, written by velk-dotnet-dump (build it first; BUILD names the build directory).
DUMP="${BUILD:-../../../build}/velk-dotnet-dump"
if [[ -x "$DUMP" ]]; then
  mkdir -p ../../../fuzz/corpus/cil
  for assembly in opcodes.dll methods.dll; do
    codes=$(mktemp -d)
    "$DUMP" --code-dir "$codes" "$assembly" >/dev/null
    for f in "$codes"/*.bin; do cp "$f" "../../../fuzz/corpus/cil/${assembly%.dll}_$(basename "$f")"; done
    rm -rf "$codes"
  done
else
  echo "build.sh: $DUMP not built, the CIL fuzz corpus is left as it is" >&2
fi
