# scripts/velk_dask.py on a local Dask cluster of two worker processes gives the lines one
# velk-scan gives over the same directory: by shard and by chunk of files, with a
# duplicate whose copies fall in different tasks.
source "$(dirname "$0")/common.bash"

# Debian's package is for the system's interpreter, which another python3 on the PATH may hide.
PY=""
for candidate in python3 /usr/bin/python3; do
  if "$candidate" -c 'import dask.distributed' 2>/dev/null; then
    PY=$candidate
    break
  fi
done
if [[ -z "$PY" ]]; then
  echo "skipped: python3-distributed is not installed (scripts/setup.sh installs it)"
  exit 0
fi
SCAN="$(dirname "$VELK")/velk-scan"
DATA="$SOURCE_ROOT/tests/data"
C="$TMP/corpus"
mkdir -p "$C/a" "$C/b"
cp "$DATA/samples/tcp_client64.exe" "$C/a/tcp_client64.exe"
cp "$DATA/samples/tcp_client64.exe" "$C/b/copy.exe"
cp "$DATA/samples/tcp_client32.exe" "$C/b/tcp_client32.exe"
cp "$DATA/elf/hello_dyn" "$C/a/hello_dyn"
cp "$DATA/viv/insn32.bin" "$C/b/code.sc32"
printf 'MZ this is not a PE file at all' >"$C/b/corrupt.exe"
echo "plain text" >"$C/a/notes.txt"

"$SCAN" -q -j 2 -o "$TMP/plain.jsonl" "$C" || fail "plain velk-scan"
# What must agree: per path the status, exit code, digest, original of a duplicate and the
# matched rules (times and timestamps differ from run to run).
digest() {
  python3 - "$1" <<'PY'
import json, sys
for line in sorted(open(sys.argv[1]), key=lambda l: json.loads(l)["path"]):
    d = json.loads(line)
    rules = sorted(d.get("result", {}).get("rules", {}))
    print(d["path"], d["status"], d.get("exit_code"), d.get("sha256"), d.get("duplicate_of"), ",".join(rules))
PY
}
PLAIN=$(digest "$TMP/plain.jsonl")
[[ $(wc -l <<<"$PLAIN") -eq 7 ]] || fail "plain scan: 7 lines"

# --shards 7: the two copies of the PE fall in different tasks.
for mode in "--shards 7" "--mode files --chunk 2"; do
  # shellcheck disable=SC2086
  timeout 300 "$PY" "$SOURCE_ROOT/scripts/velk_dask.py" --local 2 $mode --velk-scan "$SCAN" \
    -o "$TMP/dask.jsonl" -- "$C" >"$TMP/out" 2>"$TMP/err"
  STATUS=$?
  ERR=$(cat "$TMP/err")
  expect_status 0 "velk_dask.py $mode"
  DASK=$(digest "$TMP/dask.jsonl")
  [[ "$DASK" == "$PLAIN" ]] || fail "velk_dask.py $mode gives the lines of velk-scan:"$'\n'"$(diff <(echo "$PLAIN") <(echo "$DASK"))"
done

finish
