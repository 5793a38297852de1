# velk-scan over a directory that mixes every kind of input with files that fail in every
# way: each file gets exactly one JSON line with its status, the scan ends with status 0
# and its closing tables; shards split the files exactly; an interrupted scan keeps its
# whole lines and --resume analyses only the rest.
source "$(dirname "$0")/common.bash"

SCAN="$(dirname "$VELK")/velk-scan"
[[ -x "$SCAN" ]] || { echo "FAIL: $SCAN is not built"; exit 1; }
DATA="$SOURCE_ROOT/tests/data"
C="$TMP/corpus"
mkdir -p "$C/sub"

# The inputs, and the status each must get.
cp "$DATA/samples/tcp_client64.exe" "$C/tcp_client64.exe"
cp "$DATA/elf/hello_dyn" "$C/hello_dyn"
cp "$DATA/viv/insn64.bin" "$C/code.sc64"
cp "$SOURCE_ROOT/fuzz/corpus/freeze/static.frz" "$C/features.frz"
"$VELK" -q -j "$DATA/samples/tcp_client32.exe" >"$C/result.json" || fail "the result document input"
printf 'MZ this is not a PE file at all' >"$C/corrupt.exe"
echo "plain text" >"$C/notes.txt"
cp "$DATA/samples/tcp_client64.exe" "$C/sub/copy.exe"
ln -s .. "$C/sub/loop"
ln -s "$C/tcp_client64.exe" "$C/sub/link.exe"
# A VMRay archive whose summary inflates to 200 MiB: past the memory cap below.
python3 - "$C/bomb.zip" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    with z.open("logs/summary_v2.json", "w") as out:
        for _ in range(200):
            out.write(b"\0" * (1 << 20))
    z.writestr("logs/flog.xml", "<analysis/>")
PY
declare -A EXPECTED=(
  [tcp_client64.exe]="ok 0" [hello_dyn]="ok 0" [code.sc64]="ok 0" [features.frz]="ok 0" [result.json]="ok 0"
  [corrupt.exe]="error 13" [notes.txt]="error 16" [sub/copy.exe]="ok 0" [tcp_client64.exe]="duplicate None"
  [bomb.zip]="memory 1"
)
# A file that cannot be opened: mode 000, except as root, where that does not stop a read;
# there a path named on the command line that leads nowhere stands for it.
if [[ $(id -u) -ne 0 ]]; then
  echo secret >"$C/unreadable.exe"
  chmod 000 "$C/unreadable.exe"
  EXPECTED[unreadable.exe]="error 11"
  EXTRA=()
else
  echo "note: running as root, the unreadable file is a dangling link named on the command line"
  ln -s "$TMP/nowhere" "$TMP/dangling.exe"
  EXTRA=("$TMP/dangling.exe")
fi

# lines FILE: "relative-path status exit_code" per line, sorted; fails on a line that is
# not whole JSON.
lines() {
  python3 - "$1" "$C" <<'PY'
import json, sys
rows = []
for line in open(sys.argv[1]):
    d = json.loads(line)
    p = d["path"]
    p = p[len(sys.argv[2]) + 1:] if p.startswith(sys.argv[2] + "/") else p
    rows.append(f'{p} {d["status"]} {d.get("exit_code")}')
print("\n".join(sorted(rows)))
PY
}

# scan OPTIONS...: runs velk-scan, leaving STATUS, OUT and ERR.
scan() {
  "$SCAN" "$@" >"$TMP/out" 2>"$TMP/err"
  STATUS=$?
  OUT=$(cat "$TMP/out")
  ERR=$(cat "$TMP/err")
}

scan -j 2 --max-memory 64 -o "$TMP/all.jsonl" "$C" "${EXTRA[@]}"
expect_status 0 "the whole corpus"
for heading in "Status" "Most frequent capability" "Slowest file"; do
  expect_in_err "$heading" "closing tables"
done
expect_in_err "create TCP socket" "most frequent capabilities"
GOT=$(lines "$TMP/all.jsonl")
[[ $(wc -l <"$TMP/all.jsonl") -eq $((${#EXPECTED[@]} + ${#EXTRA[@]})) ]] || fail "one line per file:"$'\n'"$GOT"
if [[ -n "${VELK_SANITIZED:-}" ]]; then
  # Under AddressSanitizer the allocator aborts the worker at the memory cap instead of
  # throwing std::bad_alloc: the file ends as a crash, and the scan goes on all the same.
  grep -qE '^bomb\.zip (memory 1|crash [0-9]+)$' <<<"$GOT" || fail "bomb.zip: memory or crash, lines:"$'\n'"$GOT"
  unset 'EXPECTED[bomb.zip]'
fi
for f in "${!EXPECTED[@]}"; do
  grep -qxF "$f ${EXPECTED[$f]}" <<<"$GOT" || fail "$f: expected ${EXPECTED[$f]}, lines:"$'\n'"$GOT"
done
[[ ${#EXTRA[@]} -eq 0 ]] || grep -qxF "$TMP/dangling.exe error 11" <<<"$GOT" || fail "dangling path: error 11"
# The lines carry what a pipeline needs: hashes, the document (whose rules match velk's own
# run), the duplicate's original, the messages of failures.
python3 - "$TMP/all.jsonl" "$C" "${VELK_SANITIZED:-}" <<'PY' || fail "line contents"
import json, sys
c = sys.argv[2]
sanitized = sys.argv[3] != ""
by = {json.loads(l)["path"][len(c) + 1:]: json.loads(l) for l in open(sys.argv[1]) if l.startswith('{"path":"' + c + "/")}
ok = by["sub/copy.exe"]
assert len(ok["sha256"]) == 64 and ok["size"] == 15872 and ok["time"] >= 0, ok.keys()
assert ok["result"]["meta"]["sample"]["sha256"] == ok["sha256"]
assert "create TCP socket" in ok["result"]["rules"]
assert ok["result"]["meta"]["argv"] == ["-j", c + "/sub/copy.exe"], ok["result"]["meta"]["argv"]
dup = by["tcp_client64.exe"]
assert dup["duplicate_of"] == c + "/sub/copy.exe" and dup["sha256"] == ok["sha256"] and "result" not in dup
assert "is not a valid PE file" in by["corrupt.exe"]["message"]
assert sanitized or "more memory than the 64 MB allowed" in by["bomb.zip"]["message"]
assert "sha256" not in by.get("unreadable.exe", {})
PY
# velk itself gives the same rules for the same file.
"$VELK" -q -j "$C/sub/copy.exe" >"$TMP/velk.json"
python3 - "$TMP/all.jsonl" "$TMP/velk.json" "$C/sub/copy.exe" <<'PY' || fail "same rules as velk -j"
import json, sys
line = next(json.loads(l) for l in open(sys.argv[1]) if json.loads(l)["path"] == sys.argv[3])
assert sorted(line["result"]["rules"]) == sorted(json.load(open(sys.argv[2]))["rules"])
PY

# Links inside directories are followed with -L only; the loop is entered once and ends.
scan -q -j 2 -L --list "$C"
expect_status 0 "-L --list"
grep -q '/sub/link.exe"' <<<"$OUT" || fail "-L takes the link to a file"
grep -q '/sub/loop/' <<<"$OUT" && fail "-L enters the directory loop once"
scan -q --list "$C"
grep -q 'link.exe' <<<"$OUT" && fail "links are not followed without -L"

# --summary: the summary instead of the document.
scan -q -j 2 --summary "$C/sub/copy.exe"
expect_status 0 "--summary"
python3 -c 'import json, sys; d = json.loads(sys.argv[1]); s = d["summary"]; assert "result" not in d; assert s["format"] == "pe" and any(c["name"] == "create TCP socket" and c["matches"] >= 1 for c in s["capabilities"]) and isinstance(s["attack"], list), s' "$OUT" ||
  fail "--summary line"

# A file past the time limit: the worker is killed, the next file is still analysed.
# velk's own program, stretched to 1 GiB with a hole: its digests alone take seconds on any
# machine, so the worker is reliably busy.
cp "$VELK" "$TMP/big.elf"
truncate -s 1G "$TMP/big.elf"
scan -q -j 1 --timeout 1 -o "$TMP/slow.jsonl" "$TMP/big.elf" "$C/hello_dyn"
expect_status 0 "--timeout"
GOT=$(lines "$TMP/slow.jsonl")
grep -qxF "$TMP/big.elf timeout 137" <<<"$GOT" || fail "the slow file times out: $GOT"
grep -qxF "hello_dyn ok 0" <<<"$GOT" || fail "the file after a timeout: $GOT"

# A worker that dies (here by a signal from outside) costs its file only: the file is
# recorded as a crash and a new worker takes the next one.
"$SCAN" -q -j 1 --timeout 0 -o "$TMP/crash.jsonl" "$TMP/big.elf" "$C/hello_dyn" 2>"$TMP/crash.err" &
pid=$!
worker=""
for _ in $(seq 600); do
  worker=$(pgrep -P $pid | head -n 1)
  [[ -n "$worker" ]] && break
  sleep 0.05
done
sleep 0.5  # the worker is in the middle of the large program
[[ -n "$worker" ]] && kill -SEGV "$worker"
wait $pid
STATUS=$?
expect_status 0 "a worker killed by a signal"
GOT=$(lines "$TMP/crash.jsonl")
if [[ -z "${VELK_SANITIZED:-}" ]]; then
  grep -qxF "$TMP/big.elf crash 139" <<<"$GOT" || fail "the file of a dead worker is a crash: $GOT"
  grep -q '"signal":11' "$TMP/crash.jsonl" || fail "the crash names its signal"
else
  # AddressSanitizer handles SIGSEGV itself: it reports and exits with status 1.
  grep -qE "^$TMP/big\.elf crash [0-9]+\$" <<<"$GOT" || fail "the file of a dead worker is a crash: $GOT"
fi
grep -qxF "hello_dyn ok 0" <<<"$GOT" || fail "a new worker takes the next file: $GOT"

# Shards 0/2 and 1/2 together hold every file once.
scan -q -j 2 --max-memory 64 --shard 0/2 -o "$TMP/s0.jsonl" "$C"
expect_status 0 "--shard 0/2"
scan -q -j 2 --max-memory 64 --shard 1/2 -o "$TMP/s1.jsonl" "$C"
expect_status 0 "--shard 1/2"
paths() { python3 -c 'import json, sys; [print(json.loads(l)["path"]) for f in sys.argv[1:] for l in open(f)]' "$@" | sort; }
[[ "$(paths "$TMP/s0.jsonl" "$TMP/s1.jsonl")" == "$(paths "$TMP/all.jsonl" | grep -v dangling)" ]] ||
  fail "shards hold every file once"
[[ -s "$TMP/s0.jsonl" && -s "$TMP/s1.jsonl" ]] || fail "both shards have files"
scan -q --shard 2/2 "$C"
expect_status 2 "--shard 2/2"

# Interrupted, then resumed: 24 distinct files, one worker; SIGINT once a few lines are out.
R="$TMP/resume"
mkdir -p "$R"
for i in $(seq 10 33); do
  cp "$DATA/elf/hello_static" "$R/file$i"
  echo "$i" >>"$R/file$i"  # distinct contents: no duplicates
done
"$SCAN" -q -j 1 -o "$TMP/r.jsonl" "$R" 2>"$TMP/r.err" &
pid=$!
for _ in $(seq 600); do
  [[ -s "$TMP/r.jsonl" && $(wc -l <"$TMP/r.jsonl") -ge 3 ]] && break
  sleep 0.05
done
kill -INT $pid
wait $pid
STATUS=$?
expect_status 130 "interrupted scan"
before=$(wc -l <"$TMP/r.jsonl")
[[ $before -ge 3 && $before -lt 24 ]] || fail "interrupted mid-way ($before lines)"
python3 -c 'import json, sys; [json.loads(l) for l in open(sys.argv[1])]' "$TMP/r.jsonl" || fail "whole lines after SIGINT"
pgrep -P $pid >/dev/null && fail "no worker outlives the scan"
# A torn last line, as a scan killed in the middle of a write would leave.
printf '{"path":"%s/file33","md5":"' "$R" >>"$TMP/r.jsonl"
head -c "$(wc -c <"$TMP/r.jsonl")" "$TMP/r.jsonl" | head -n "$before" >"$TMP/r.before"
scan -j 2 --resume -o "$TMP/r.jsonl" "$R"
expect_status 0 "--resume"
expect_in_err "$before files have their line already" "--resume counts what was done"
head -n "$before" "$TMP/r.jsonl" | cmp -s - "$TMP/r.before" || fail "--resume keeps the lines written"
[[ $(wc -l <"$TMP/r.jsonl") -eq 24 ]] || fail "--resume adds only the rest: $(wc -l <"$TMP/r.jsonl") lines"
[[ $(paths "$TMP/r.jsonl" | uniq | wc -l) -eq 24 ]] || fail "--resume: every file once"
python3 -c 'import json, sys; assert all(json.loads(l)["status"] == "ok" for l in open(sys.argv[1]))' "$TMP/r.jsonl" ||
  fail "--resume: all analysed"

# The output inside the directory scanned is not scanned itself.
scan -q -j 2 -o "$R/out.jsonl" "$R"
expect_status 0 "output inside the scanned directory"
grep -q 'out.jsonl' "$R/out.jsonl" && fail "the output is not an input"
rm -f "$R/out.jsonl"

# Usage errors.
scan --resume "$C"
expect_status 2 "--resume without -o"
scan -j 0 "$C"
expect_status 2 "-j 0"
expect_in_err "argument -j/--jobs" "-j 0"
scan
expect_status 2 "no path"

finish
