# Input from a pipe: "velk -" and "velk /dev/stdin" read standard input and give the same
# result document as the file itself (the path and the time of the run aside).
source "$(dirname "$0")/common.bash"

RULES="$SOURCE_ROOT/tests/data/rules/report"

# same_document A B: the two documents agree but for meta.timestamp, meta.argv and the
# sample's path.
same_document() {
  python3 - "$1" "$2" <<'PY'
import json, sys
docs = []
for name in sys.argv[1:]:
    d = json.load(open(name))
    d["meta"].pop("timestamp", None)
    d["meta"].pop("argv", None)
    d["meta"]["sample"].pop("path", None)
    docs.append(d)
sys.exit(0 if docs[0] == docs[1] else 1)
PY
}

check_input() {  # name, file, extra options...
  local name=$1 file=$2
  shift 2
  run -j -r "$RULES" "$@" "$file"
  expect_status 0 "$name from its file"
  echo "$OUT" >"$TMP/file.json"
  OUT=$(cat "$file" | "$VELK" -j -r "$RULES" "$@" - 2>"$TMP/err"); STATUS=$?; ERR=$(cat "$TMP/err")
  expect_status 0 "$name piped into velk -"
  echo "$OUT" >"$TMP/pipe.json"
  same_document "$TMP/file.json" "$TMP/pipe.json" || fail "$name: velk - gives another document"
  python3 -c 'import json, sys; assert json.load(open(sys.argv[1]))["meta"]["sample"]["path"] == "-"' "$TMP/pipe.json" ||
    fail "$name: the sample path of standard input is -"
  OUT=$(cat "$file" | "$VELK" -j -r "$RULES" "$@" /dev/stdin 2>"$TMP/err"); STATUS=$?; ERR=$(cat "$TMP/err")
  expect_status 0 "$name piped into velk /dev/stdin"
  echo "$OUT" >"$TMP/devstdin.json"
  same_document "$TMP/file.json" "$TMP/devstdin.json" || fail "$name: velk /dev/stdin gives another document"
}

check_input PE "$SOURCE_ROOT/tests/data/samples/tcp_client64.exe"
check_input ELF "$SOURCE_ROOT/tests/data/elf/hello_dyn"
check_input shellcode "$SOURCE_ROOT/tests/data/kestrel/flow64.bin" -f sc64

# Nothing on standard input is an unsupported file, not a crash.
OUT=$("$VELK" -j -r "$RULES" - </dev/null 2>"$TMP/err"); STATUS=$?; ERR=$(cat "$TMP/err")
expect_status 16 "empty standard input"

finish
