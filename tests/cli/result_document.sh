# A result document given as input: with -j it is printed again, rebuilt with the rules
# loaded for this run; documents that do not load, or name rules that are not loaded, end
# the run through the unexpected-error handler.
source "$(dirname "$0")/common.bash"

DOC="$SOURCE_ROOT/tests/data/results/tcp_client32.json"
RULES="$SOURCE_ROOT/tests/data/rules"

run -j -r "$RULES/valid" "$DOC"
expect_status 0 "-j"
[[ "$OUT" == '{"meta":{"timestamp":"2024-05-06T07:08:09.123456","version":"7.4.0",'* ]] || fail "-j: the document's metadata"
# The rule metadata and source come from the loaded rules, not from the document.
expect_in_out '"description":"a socket of the stream kind over IPv4"' "-j"
[[ "$OUT" != *"as written when the document was made"* ]] || fail "-j: the document's own rule text"
# The reference to the basic-block rule is expanded again.
expect_in_out '"feature":{"type":"match","match":"create TCP socket"}},"children":[{"success":true' "-j"
[[ $(printf '%s' "$OUT" | wc -l) == 0 ]] || fail "-j: one line"

# Printing the printed document again gives the same text.
printf '%s\n' "$OUT" >"$TMP/again.json"
FIRST="$OUT"
run -j -r "$RULES/valid" "$TMP/again.json"
expect_status 0 "-j of -j"
[[ "$OUT" == "$FIRST" ]] || fail "-j of -j: the same document"

# A rule of the document that is not loaded.
mkdir -p "$TMP/fewer"
cp "$RULES/valid/create-tcp-socket.yml" "$TMP/fewer/"
run -j -r "$TMP/fewer" "$DOC"
expect_status 1 "rule not loaded"
expect_in_err "Unexpected exception raised: ResultDocumentError." "rule not loaded"
expect_out_empty "rule not loaded"
run -d -j -r "$TMP/fewer" "$DOC"
expect_in_err 'names the rule "connect TCP socket", which is not among the rules loaded for this run' "rule not loaded, -d"

# An unknown key, and a rule source that does not parse.
sed 's/^{"meta":{/{"meta":{"host":"x",/' "$DOC" >"$TMP/unknown.json"
run -d -j -r "$RULES/valid" "$TMP/unknown.json"
expect_status 1 "unknown key"
expect_in_err 'invalid result document: meta: unknown key "host"' "unknown key"
expect_out_empty "unknown key"
sed 's/"source":"rule:/"source":"rule: [/' "$DOC" >"$TMP/source.json"
run -d -j -r "$RULES/valid" "$TMP/source.json"
expect_status 1 "rule source"
expect_in_err 'invalid result document: rules["create TCP socket"].source: invalid rule: ' "rule source"

finish
