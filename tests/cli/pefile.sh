# The file-only PE backend end to end, and the file-limitation check of PE and ELF inputs,
# over the committed fixtures and the embedded rules.
source "$(dirname "$0")/common.bash"

PE="$SOURCE_ROOT/tests/data/pe"

# -b pefile: a report from file features alone.
run -b pefile "$PE/capabilities64.exe"
expect_status 0 "-b pefile"
expect_in_out "capabilities64.exe" "-b pefile report names the sample"
expect_in_out "amd64" "-b pefile report gives the architecture"
expect_in_out "windows" "-b pefile report gives the OS"

# -j: one JSON document whose metadata and matches come from the PE file's features.
run -j -b pefile "$PE/capabilities32.exe"
expect_status 0 "-j -b pefile"
printf '%s' "$OUT" >"$TMP/doc.json"
python3 - "$TMP/doc.json" <<'PY' || fail "-j -b pefile: the document"
import json, sys
doc = json.load(open(sys.argv[1]))
a = doc["meta"]["analysis"]
assert a["extractor"] == "PefileFeatureExtractor", a["extractor"]
assert (a["format"], a["arch"], a["os"]) == ("pe", "i386", "windows"), a
assert a["base_address"] == {"type": "absolute", "value": 0x400000}, a["base_address"]
assert a["layout"]["functions"] == [], a["layout"]
assert doc["meta"]["sample"]["sha256"] and len(doc["meta"]["sample"]["md5"]) == 32
assert doc["rules"], "the embedded rules match some imports or strings of the fixture"
PY

# A packed-looking file: the limitation banner on standard error, status 14, no report.
run -b pefile "$PE/packed64.exe"
expect_status 14 "packed file"
expect_out_empty "packed file"
expect_in_err "--------------------------------------------------------------------------------" "packed file banner"
expect_in_err " Identified via rule: " "packed file banner"
expect_in_err " Use -v or -vv if you really want to see the capabilities identified by velk." "packed file hint"

# With -j, -v or -vv the run goes on and reports the packer as a capability.
run -j -b pefile "$PE/packed64.exe"
expect_status 0 "packed file with -j"
printf '%s' "$OUT" >"$TMP/packed.json"
python3 - "$TMP/packed.json" <<'PY' || fail "packed file with -j: the document"
import json, sys
doc = json.load(open(sys.argv[1]))
namespaces = {r["meta"].get("namespace") or "" for r in doc["rules"].values()}
assert any(n.startswith("anti-analysis/packer") for n in namespaces), namespaces
PY
for flag in -v -vv; do
  run $flag -b pefile "$PE/packed64.exe"
  expect_status 0 "packed file with $flag"
done

# The limitation check runs before the backend, whatever it is: the default backend stops
# on the packed file with 14 too.
run "$PE/packed64.exe"
expect_status 14 "packed file, default backend"

# A file that starts with "MZ" but is no PE: the corrupt-file status.
printf 'MZ this is not a PE file at all' >"$TMP/broken.exe"
run -b pefile "$TMP/broken.exe"
expect_status 13 "broken PE"
expect_in_err "Input file '$TMP/broken.exe' is not a valid PE file: " "broken PE"

# An ELF input is checked with the ELF file extractor: a plain program has no limitation,
# so the run reaches the backend (whatever that does) rather than stopping with 14.
run "$SOURCE_ROOT/tests/data/elf/hello_dyn"
[[ "$STATUS" != 14 && "$STATUS" != 13 ]] || fail "ELF input passes the limitation check"
printf '\177ELF\002\001\001' >"$TMP/broken.elf"
run "$TMP/broken.elf"
expect_status 13 "broken ELF"
expect_in_err "is not a valid ELF file: " "broken ELF"

finish
