# Frozen feature files on the command line: velk-freeze (built beside velk) freezes what the
# driver's extractor gives for an input; a frozen file is recognised by its magic and loaded
# through the backend "freeze", so freezing a frozen file gives it back. Damaged files and
# inputs whose backend is missing end in an orderly way.
source "$(dirname "$0")/common.bash"

FREEZE="$(dirname "$VELK")/velk-freeze"
[[ -x "$FREEZE" ]] || { echo "FAIL: $FREEZE is not built"; exit 1; }
CORPUS="$SOURCE_ROOT/fuzz/corpus/freeze"
VELK_MAIN=$VELK
VELK=$FREEZE

# The document inside a frozen file, for checks on what was written.
document() {
  python3 -c 'import sys, zlib; d = open(sys.argv[1], "rb").read(); assert d[:8] == b"velk0000"; sys.stdout.write(zlib.decompress(d[8:]).decode())' "$1"
}

# A hand-made frozen file of each flavour: detected by magic, loaded, written again. Writing
# the result once more gives the same bytes (the writer's name is now the null extractor's).
for flavor in static dynamic; do
  cp "$CORPUS/$flavor.frz" "$TMP/$flavor.bin"
  run "$TMP/$flavor.bin" "$TMP/$flavor.1.frz"
  expect_status 0 "freeze a frozen $flavor file"
  expect_out_empty "freeze a frozen $flavor file"
  doc=$(document "$TMP/$flavor.1.frz")
  [[ "$doc" == "{\"version\":3,"* ]] || fail "$flavor: document begins with the version"
  [[ "$doc" == *"\"flavor\":\"$flavor\""* ]] || fail "$flavor: flavor kept"
  [[ "$doc" == *'"extractor":{"name":"Null'* ]] || fail "$flavor: written by the null extractor"
  run -f freeze -b freeze "$TMP/$flavor.1.frz" "$TMP/$flavor.2.frz"
  expect_status 0 "freeze again with -f freeze -b freeze"
  cmp -s "$TMP/$flavor.1.frz" "$TMP/$flavor.2.frz" || fail "$flavor: freezing twice gives the same bytes"
done
doc=$(document "$TMP/static.1.frz")
[[ "$doc" == *'"bytes":"00ff10"'* && "$doc" == *'"number":1.5,'* && "$doc" == *'"number":16,'* ]] ||
  fail "static: bytes and numbers written as read"
[[ "$doc" == *'"description":"a string"'* ]] || fail "static: descriptions kept"
doc=$(document "$TMP/dynamic.1.frz")
[[ "$doc" == *'"name":"CreateFileA(lpFileName: \"x\") -> 0x10"'* ]] || fail "dynamic: call names kept"
[[ "$doc" == *'{"thread":{"type":"thread","value":[4,1000,7]}'* ]] || fail "dynamic: thread features kept"

# The reader's alternative key spellings.
run "$CORPUS/static_alternative_keys.frz" "$TMP/alt.frz"
expect_status 0 "alternative keys"
[[ "$(document "$TMP/alt.frz")" == "$(document "$TMP/static.1.frz")" ]] || fail "alternative keys read alike"

# Frozen files that do not load reach the unexpected-error handler; with -d the reason shows.
for case in "magic_only:incomplete or truncated stream" \
            "static_truncated.frz:incomplete or truncated stream" \
            "version2.frz:unsupported freeze format version: 2"; do
  file=${case%%:*}
  reason=${case#*:}
  run "$CORPUS/$file" "$TMP/out.frz"
  expect_status 1 "$file"
  expect_in_err "Unexpected exception raised: ValueError. Please run velk in debug mode (-d/--debug) to see the stack trace." "$file"
  expect_out_empty "$file"
  run -d "$CORPUS/$file" "$TMP/out.frz"
  expect_status 1 "$file with -d"
  expect_in_err "$reason" "$file with -d"
done
printf 'velk0000 not compressed' >"$TMP/damaged.frz"
run -d "$TMP/damaged.frz" "$TMP/out.frz"
expect_status 1 "damaged zlib stream"
expect_in_err "invalid compressed data in frozen feature file: incorrect header check" "damaged zlib stream"

# -f freeze on a file without the magic.
run -d -f freeze "$CORPUS/static.json" "$TMP/out.frz"
expect_status 1 "-f freeze without magic"
expect_in_err "missing magic header" "-f freeze without magic"

# The driver's steps before the extractor: a missing input, an unsupported one.
run "$TMP/missing.frz" "$TMP/out.frz"
expect_status 11 "missing input"
expect_in_err "sample path $TMP/missing.frz does not exist or cannot be accessed" "missing input"
printf 'just some text\n' >"$TMP/notes.txt"
run "$TMP/notes.txt" "$TMP/out.frz"
expect_status 16 "unsupported input"
expect_in_err " Input file does not appear to be a supported file." "unsupported input"

# A PE file goes to the code-analysis backend: frozen when that backend is built, otherwise
# the run stops in the unexpected-error handler, never anywhere else.
run "$SOURCE_ROOT/tests/data/samples/tcp_client32.exe" "$TMP/pe.frz"
if [[ "$STATUS" == 0 ]]; then
  [[ "$(head -c 8 "$TMP/pe.frz")" == "velk0000" ]] || fail "PE: a frozen file is written"
else
  expect_status 1 "PE input"
  expect_in_err "Unexpected exception raised: " "PE input"
fi

# Writing to a place that does not exist.
run "$CORPUS/static.frz" "$TMP/no/such/dir/out.frz"
expect_status 1 "unwritable output"
expect_in_err "Unexpected exception raised: IOError" "unwritable output"

# The tool's own command line: the driver's input options, no rule options.
run --help
expect_status 0 "--help"
expect_in_out "usage: velk-freeze" "--help"
expect_in_out "save velk features to a file" "--help"
expect_in_out "Path to output file" "--help"
expect_in_out "--signatures" "--help"
run -r "$TMP" "$CORPUS/static.frz" "$TMP/out.frz"
expect_status 2 "no -r option"
run "$CORPUS/static.frz"
expect_status 2 "output missing"
expect_in_err "the following arguments are required: output" "output missing"

# velk itself detects a frozen file by its magic: it is not refused as an unsupported input.
VELK=$VELK_MAIN

run -j -r "$SOURCE_ROOT/tests/data/rules/report" "$TMP/static.bin"
expect_status 0 "velk: a frozen file detected by its magic"
expect_in_out '"extractor":"NullStaticFeatureExtractor"' "velk: frozen file searched"
# And named with -f freeze, whatever the file is called; the search runs end to end.
run -j -f freeze "$TMP/dynamic.bin"
expect_status 0 "velk -f freeze"
expect_in_out '"flavor":"dynamic"' "velk -f freeze: dynamic document"

finish
