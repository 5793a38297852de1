# BinExport2 input (tests/data/binexport2, see its README.md).
#
# Round trip: for each PE and ELF rule fixture, `velk -j` on the binary and on the BinExport2
# file velk-binexport wrote of it match the same rules, except those listed below with the
# reason the BinExport2 backend cannot see them. The binaries are searched without library
# signatures: the BinExport2 backend recognises no library functions, so the engine's must
# not skip any either.
source "$(dirname "$0")/common.bash"

BE2="$SOURCE_ROOT/tests/data/binexport2"
mkdir -p "$TMP/nosigs"

# fixture|rule|why the BinExport2 backend does not match it
EXCEPTIONS=$(cat <<'EOF'
pe32_fixture.exe|generate random numbers via linear congruential generator|imul eax, [x], 0x41C64E6D: the number patterns take the immediate of imul reg, reg, #int only
pe32_fixture.exe|hash data with CRC-16|xor dx, 0xA001: xor is none of the mnemonics of the number patterns
pe64_edges_has.exe|contain no calls|it matches the import thunks, which are no functions in BinExport2 (THUNK vertices)
pe64_edges_near.exe|access thread environment block|a gs: access: the backend has no segment-access characteristics
elf_edges_has|check for software breakpoints|cmp byte [rdi+rdx], 0xCC: no offset pattern takes [reg + reg] without displacement
elf_edges_has|encode data using XOR|xor [rcx], r8b: the XOR patterns take register and immediate operands only
elf_edges_near|rotate right by 13 bits|ror is none of the mnemonics of the number patterns
capabilities32.exe|access thread environment block|fs: accesses of the C runtime: no segment-access characteristics
capabilities32.exe|execute shellcode via indirect call|the engine reads sub esp, 0x10 as PAGE_EXECUTE beside the call; the number patterns skip stack adjustments
capabilities32.exe|parse PE header|add eax, [eax+0x3C]: the offset patterns take mov, movzx, movsb, cmp and lea only
capabilities64.exe|access thread environment block|gs: accesses of the C runtime: no segment-access characteristics
capabilities64.exe|parse PE header|add rax, [rax+0x3C]: the offset patterns take mov, movzx, movsb, cmp and lea only
exports32.dll|access thread environment block|fs: accesses of the C runtime: no segment-access characteristics
exports32.dll|execute shellcode via indirect call|the engine reads sub esp, 0x10 as PAGE_EXECUTE beside the call; the number patterns skip stack adjustments
exports32.dll|parse PE header|add eax, [eax+0x3C]: the offset patterns take mov, movzx, movsb, cmp and lea only
exports64.dll|access thread environment block|gs: accesses of the C runtime: no segment-access characteristics
exports64.dll|parse PE header|add rax, [rax+0x3C]: the offset patterns take mov, movzx, movsb, cmp and lea only
embedded64.exe|contain an embedded PE file|the file features of the backend are exports, imports, strings, sections and the format
embedded64.exe|contain no calls|it matches the import thunks, which are no functions in BinExport2
packed64.exe|contain no calls|it matches the import thunks, which are no functions in BinExport2
EOF
)

rules_of() {  # the matched rule names of the -j document in OUT
  python3 -c 'import json, sys; print("\n".join(sorted(json.load(sys.stdin)["rules"])))' <<<"$OUT" 2>/dev/null
}

round_trip() {  # directory under tests/data, fixture
  local dir=$1 fixture=$2 binary be2 expected
  run -j -s "$TMP/nosigs" "$SOURCE_ROOT/tests/data/$dir/$fixture"
  expect_status 0 "velk -j $fixture"
  binary=$(rules_of)
  VELK_SAMPLES_DIR="$SOURCE_ROOT/tests/data/$dir" run -j "$BE2/$fixture.BinExport"
  expect_status 0 "velk -j $fixture.BinExport"
  be2=$(rules_of)
  [[ -n "$binary" && -n "$be2" ]] || fail "$fixture: no rules matched"
  expected=$(grep "^$fixture|" <<<"$EXCEPTIONS" | cut -d'|' -f2 | sort)
  local only_binary only_be2
  only_binary=$(comm -23 <(echo "$binary") <(echo "$be2"))
  only_be2=$(comm -13 <(echo "$binary") <(echo "$be2"))
  [[ -z "$only_be2" ]] || fail "$fixture: rules only the BinExport2 file matched:"$'\n'"$only_be2"
  [[ "$only_binary" == "$expected" ]] ||
    fail "$fixture: rules only the binary matched:"$'\n'"$only_binary"$'\n'"expected exceptions:"$'\n'"$expected"
}

for f in pe32_fixture.exe pe64_fixture.exe pe64_edges_has.exe pe64_edges_near.exe elf_fixture elf_edges_has \
         elf_edges_near elf_net_rwx_nopie elf_net_rwx_pie; do
  round_trip viv_rules "$f"
done
for f in capabilities32.exe capabilities64.exe exports32.dll exports64.dll embedded64.exe packed64.exe; do
  round_trip pe "$f"
done
for f in hello_dyn libfixture.so; do
  round_trip elf "$f"
done

# The extractor and the sample's hashes in the document.
VELK_SAMPLES_DIR="$SOURCE_ROOT/tests/data/viv_rules" run -j "$BE2/elf_fixture.BinExport"
expect_in_out '"extractor":"BinExport2FeatureExtractor"' "-j names the extractor"
expect_in_out "\"sha256\":\"$(sha256sum "$SOURCE_ROOT/tests/data/viv_rules/elf_fixture" | cut -d' ' -f1)\"" \
  "-j gives the sample's hashes"

# The three reports.
VELK_SAMPLES_DIR="$SOURCE_ROOT/tests/data/viv_rules" run "$BE2/pe64_fixture.exe.BinExport"
expect_status 0 "default report"
expect_in_out "$(sha256sum "$SOURCE_ROOT/tests/data/viv_rules/pe64_fixture.exe" | cut -d' ' -f1)" \
  "the default report shows the sample's hash"
VELK_SAMPLES_DIR="$SOURCE_ROOT/tests/data/viv_rules" run -v "$BE2/pe64_fixture.exe.BinExport"
expect_status 0 "-v"
expect_in_out "BinExport2FeatureExtractor" "-v names the extractor"
expect_in_out "receive data on socket" "-v lists the matches"
VELK_SAMPLES_DIR="$SOURCE_ROOT/tests/data/viv_rules" run -vv "$BE2/pe64_fixture.exe.BinExport"
expect_status 0 "-vv"
expect_in_out "api: " "-vv shows the API features that matched"

# AArch64 (tests/data/binexport2/aarch64): programs of ours, their samples beside them.
DATA="$BE2/aarch64"
matched net.BinExport
expect_exactly net.BinExport <<'RULES'
act as TCP client
connect socket
contain no calls
create TCP socket
import socket functions
parse IPv4 address
send data on socket
RULES
expect_in_out '"arch":"aarch64"' "AArch64 architecture in the document"
run -v "$DATA/net.BinExport"
expect_status 0 "-v on AArch64"
expect_in_out "create TCP socket" "-v on AArch64"
run -vv "$DATA/net.BinExport"
expect_status 0 "-vv on AArch64"
expect_in_out "api: socket" "-vv on AArch64 shows the API"
expect_in_out "number: 0x6 = IPPROTO_TCP" "-vv on AArch64 shows the number"
matched xor.BinExport
expect_exactly xor.BinExport <<'RULES'
contain loop
contain no calls
RULES

# The sample beside the file is found without VELK_SAMPLES_DIR.
mkdir -p "$TMP/beside"
cp "$SOURCE_ROOT/tests/data/viv_rules/elf_fixture" "$BE2/elf_fixture.BinExport" "$TMP/beside/"
(cd "$TMP" && run -j beside/elf_fixture.BinExport)
expect_status 0 "sample beside the file"

# No sample: the message names VELK_SAMPLES_DIR; nothing on standard output.
mkdir -p "$TMP/alone" "$TMP/empty"
cp "$BE2/elf_fixture.BinExport" "$BE2/ida_shape.BinExport" "$TMP/alone/"
VELK_SAMPLES_DIR="$TMP/empty" run -j "$TMP/alone/elf_fixture.BinExport"
[[ "$STATUS" != 0 ]] || fail "missing sample: expected a failure status"
expect_out_empty "missing sample"
expect_in_err "cannot find sample, you may specify the path using the VELK_SAMPLES_DIR environment variable" \
  "missing sample"
VELK_SAMPLES_DIR="$TMP/empty" run "$TMP/alone/ida_shape.BinExport"
expect_in_err "cannot find sample" "missing sample of a file in IDA's shape"

# A sample with another hash under the sample's name is no sample.
mkdir -p "$TMP/other"
cp "$BE2/elf_fixture.BinExport" "$TMP/other/"
cp "$SOURCE_ROOT/tests/data/viv_rules/elf_edges_has" "$TMP/other/elf_fixture"
VELK_SAMPLES_DIR="$TMP/empty" run -j "$TMP/other/elf_fixture.BinExport"
expect_in_err "cannot find sample" "sample with a different hash"

# A truncated file and a protobuf message that is no BinExport2: status 13 and the reason.
head -c 5000 "$BE2/pe32_fixture.exe.BinExport" >"$TMP/alone/truncated.BinExport"
run -j "$TMP/alone/truncated.BinExport"
expect_status 13 "truncated file"
expect_in_err "is not a valid file: not a BinExport2 message" "truncated file"
printf '\xa0\x01\x05\xa2\x3e\x03abc' >"$TMP/alone/other.BinExport"
run -j "$TMP/alone/other.BinExport"
expect_status 13 "protobuf that is no BinExport2"
expect_in_err "it has no meta_information.executable_id" "protobuf that is no BinExport2"

finish
