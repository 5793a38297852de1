# Expected failures of a run end with their exit status, their messages on standard error
# and nothing on standard output.
source "$(dirname "$0")/common.bash"

SAMPLE="$SOURCE_ROOT/tests/data/samples/tcp_client32.exe"
mkdir -p "$TMP/rules" "$TMP/broken-rules"
printf 'not: [a rule\n' >"$TMP/broken-rules/broken.yml"

# A missing input is reported before any rule is read.
for rules in "$TMP/rules" "$TMP/broken-rules" "$TMP/no-such-rules"; do
  run -r "$rules" "$TMP/missing.exe"
  expect_status 11 "missing input with -r $rules"
  expect_in_err "sample path $TMP/missing.exe does not exist or cannot be accessed" "missing input"
  expect_out_empty "missing input"
done

# An input of no supported format.
printf 'just some text\n' >"$TMP/notes.txt"
run -r "$TMP/rules" "$TMP/notes.txt"
expect_status 16 "unsupported input"
expect_in_err "--------------------------------------------------------------------------------" "banner"
expect_in_err " Input file does not appear to be a supported file." "unsupported input banner"
expect_in_err " you can try using the \`file\` utility to guess it." "unsupported input banner"
expect_out_empty "unsupported input"

# A rule path that does not exist.
run -r "$TMP/no-such-rules" "$SAMPLE"
expect_status 12 "missing -r path"
expect_in_err "rule path $TMP/no-such-rules does not exist or cannot be accessed" "missing -r path"
expect_in_err "Make sure your file directory contains properly formatted velk rules." "missing -r path"
expect_in_err "Please ensure you're using the rules that correspond to your major version of velk (7)" "missing -r path"
expect_in_err "Or, for more details, see the rule set documentation here: " "missing -r path"
expect_out_empty "missing -r path"

# The embedded rules are missing: a copy of the program whose resource directory (the
# directory above the program's own) holds no rules.
mkdir -p "$TMP/copy/bin"
cp "$VELK" "$TMP/copy/bin/velk"
VELK_ORIGINAL=$VELK
VELK="$TMP/copy/bin/velk"
run "$SAMPLE"
expect_status 10 "missing embedded rules"
expect_in_err "default embedded rules not found! (maybe you installed velk as a library?)" "missing embedded rules"
expect_in_err "provide your own rule set via the \`-r\` option." "missing embedded rules"
expect_out_empty "missing embedded rules"
VELK=$VELK_ORIGINAL

finish
