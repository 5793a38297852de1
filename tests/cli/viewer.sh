# velk-html and the installed viewer: the self-contained report of a result document (its
# data block escaped so that nothing in it closes the element), the refusals with their
# statuses, and the help of an installed velk naming the installed page. The page's
# rendering is checked in a browser by tests/viewer/browser_test.mjs.
source "$(dirname "$0")/common.bash"

VELK_HTML="$(dirname "$VELK")/velk-html"
GOLDEN="$SOURCE_ROOT/tests/data/golden"

# run_html ARGS...: runs velk-html, leaving STATUS, OUT and ERR.
run_html() {
  "$VELK_HTML" "$@" >"$TMP/out" 2>"$TMP/err"
  STATUS=$?
  OUT=$(cat "$TMP/out")
  ERR=$(cat "$TMP/err")
}

# The report holds the page and, in its data block, the document read back unchanged.
for doc in render_static render_dynamic render_empty; do
  run_html "$GOLDEN/$doc.json" "$TMP/$doc.html"
  expect_status 0 "velk-html $doc"
  expect_out_empty "velk-html $doc"
  python3 - "$TMP/$doc.html" "$GOLDEN/$doc.json" <<'PY' || fail "velk-html $doc: the embedded document"
import json, re, sys
page = open(sys.argv[1], encoding="utf-8").read()
blocks = re.findall(r'<script type="application/json" id="velk-document">(.*?)</script>', page, re.S)
assert len(blocks) == 1, "one data block"
assert "<" not in blocks[0] and ">" not in blocks[0] and "&" not in blocks[0], "markup characters escaped"
assert json.loads(blocks[0]) == json.load(open(sys.argv[2], encoding="utf-8")), "the same document"
assert "Content-Security-Policy" in page and "connect-src 'none'" in page, "the policy"
PY
done

# Markup in the document's strings stays inside the data block, and reads back the same.
run_html "$SOURCE_ROOT/tests/data/viewer/hostile.json" "$TMP/hostile.html"
expect_status 0 "hostile document"
[[ $(grep -o '</script>' "$TMP/hostile.html" | wc -l) == 2 ]] || fail "hostile document: only the page's own elements close"
python3 - "$TMP/hostile.html" "$SOURCE_ROOT/tests/data/viewer/hostile.json" <<'PY' || fail "hostile document: the embedded document"
import json, re, sys
page = open(sys.argv[1], encoding="utf-8").read()
block = re.search(r'<script type="application/json" id="velk-document">(.*?)</script>', page, re.S).group(1)
assert "\u2028" not in block and "\\u2028" in block, "line separator escaped"
assert json.loads(block) == json.load(open(sys.argv[2], encoding="utf-8"))
PY

# A gzip-compressed document, and standard output.
gzip -c "$GOLDEN/render_static.json" >"$TMP/static.json.gz"
run_html "$TMP/static.json.gz" -
expect_status 0 "gzip document to standard output"
expect_in_out '"render-tests@velk.example"' "gzip document to standard output"

# Refusals.
run_html "$TMP/missing.json" "$TMP/x.html"
expect_status 11 "missing input"
expect_in_err "velk-html: cannot read $TMP/missing.json" "missing input"
printf '{"meta":{},"rules":{}}' >"$TMP/not-a-document.json"
for input in "$SOURCE_ROOT/README.md" "$TMP/not-a-document.json" "$SOURCE_ROOT/tests/data/cape/$(ls "$SOURCE_ROOT/tests/data/cape" | grep -m1 '\.json$')"; do
  run_html "$input" "$TMP/x.html"
  expect_status 16 "not a result document: $input"
  expect_in_err "is not a velk result document" "not a result document: $input"
done
[[ ! -e "$TMP/x.html" ]] || fail "nothing written for a refused input"
run_html "$GOLDEN/render_static.json" "$TMP/no/such/dir/x.html"
expect_status 1 "unwritable output"
expect_in_err "velk-html: cannot write $TMP/no/such/dir/x.html" "unwritable output"
run_html "$GOLDEN/render_static.json"
expect_status 2 "one argument"
expect_in_err "usage: velk-html" "one argument"
run_html --help
expect_status 0 "--help"
expect_in_out "usage: velk-html [-h] RESULT.json OUT.html" "--help"

# The help of velk run from the build tree names the published viewer; installed, the page.
run --help
expect_in_out "https://velk.example/viewer" "help in the build tree"
BUILD_DIR=$(dirname "$VELK")
if cmake --install "$BUILD_DIR" --prefix "$TMP/prefix" >"$TMP/install.log" 2>&1; then
  PREFIX=$(cd "$TMP/prefix" && pwd -P)
  [[ -f "$PREFIX/share/velk/viewer/index.html" ]] || fail "install: the viewer page"
  cmp -s "$PREFIX/share/velk/viewer/index.html" "$SOURCE_ROOT/viewer/index.html" || fail "install: the page as in the source"
  VELK_SAVED=$VELK
  VELK="$PREFIX/bin/velk"
  run --help
  expect_status 0 "installed help"
  expect_in_out "  $PREFIX/share/velk/viewer/index.html" "installed help names the page"
  [[ "$OUT" != *"https://velk.example/viewer"* ]] || fail "installed help: no published address"
  rm "$PREFIX/share/velk/viewer/index.html"
  run --help
  expect_in_out "https://velk.example/viewer" "installed without the page"
  VELK=$VELK_SAVED
else
  fail "cmake --install: $(tail -5 "$TMP/install.log")"
fi

finish
