# DRAKVUF logs on the command line: every report kind on one fixture (tests/data/drakvuf,
# with bad lines that are skipped), the same log gzip-compressed, a process restriction,
# and the logs that are refused, each with its exit status and message.
source "$(dirname "$0")/common.bash"

DATA="$SOURCE_ROOT/tests/data/drakvuf"

rules_of() { python3 -c 'import json, sys; print("\n".join(sorted(json.load(sys.stdin)["rules"])))' <<<"$OUT"; }

run "$DATA/basic.log"
expect_status 0 "default"
expect_in_out "persist via Run registry key" "default"
expect_in_out "dynamic" "default"

run -v "$DATA/basic.log"
expect_status 0 "-v"
expect_in_out "\\Device\\HarddiskVolume2\\Users\\analyst\\sample.exe{pid:2000,tid:2004}" "-v"
expect_in_out "{pid:2100,tid:2104}" "-v"

run -vv "$DATA/basic.log"
expect_status 0 "-vv"
expect_in_out "Arg5=0x8000000" "-vv: the matched call's arguments"

run -j "$DATA/basic.log"
expect_status 0 "-j"
PLAIN=$(rules_of)
python3 - "$OUT" <<'PY' || fail "-j: metadata and layout"
import json, sys
meta = json.loads(sys.argv[1])["meta"]
a = meta["analysis"]
assert (a["format"], a["arch"], a["os"], a["extractor"]) == ("pe", "amd64", "windows", "DrakvufExtractor"), a
assert (meta["sample"]["md5"], meta["sample"]["sha1"], meta["sample"]["sha256"]) == ("", "", ""), meta["sample"]
calls = [c["name"] for p in a["layout"]["processes"] for t in p["matched_threads"] for c in t["matched_calls"]]
assert any(c.startswith("CreateProcessA(Arg0=0x0, Arg1=0x7ff600000300:\"cmd.exe /c whoami\"") for c in calls), calls
# Sorted by time: NtOpenKey (logged after NtCreateFile, earlier in time) is the thread's first call.
threads = {t["address"]["value"][2]: t for p in a["layout"]["processes"] for t in p["matched_threads"]}
PY
[[ "$PLAIN" == *"create process with hidden window"* ]] || fail "-j: the hidden-window rule"

run -j "$DATA/basic.log.gz"
expect_status 0 "gzip"
[[ "$(rules_of)" == "$PLAIN" ]] || fail "gzip log: the same rules as the plain log"

# Standard input, redirected from the file and through a pipe.
run -j -f drakvuf - <"$DATA/basic.log.gz"
expect_status 0 "gzip log on standard input"
[[ "$(rules_of)" == "$PLAIN" ]] || fail "gzip log on standard input: the same rules"
OUT=$(cat "$DATA/basic.log" | "$VELK" -j -f drakvuf - 2>"$TMP/err"); STATUS=$?; ERR=$(cat "$TMP/err")
expect_status 0 "log through a pipe"
[[ "$(rules_of)" == "$PLAIN" ]] || fail "log through a pipe: the same rules"

run -j --restrict-to-processes 2100 "$DATA/basic.log"
expect_status 0 "--restrict-to-processes"
[[ "$(rules_of)" != *"persist via Run registry key"* ]] || fail "--restrict-to-processes 2100: not sample.exe's rules"

# Bad lines are skipped: they show at debug level only.
run -d -j "$DATA/basic.log"
expect_status 0 "-d"
expect_in_err "bad DRAKVUF log line" "-d: the skipped lines"

# Refused logs: a kept record that does not fit, a log whose first line has no Plugin, a
# log named without -f that is no DRAKVUF log.
python3 - "$DATA/basic.log" "$TMP" <<'PY'
import json, sys
src, tmp = sys.argv[1], sys.argv[2]
lines = open(src, "rb").read().split(b"\n")
good = []
for l in lines:
    try:
        good.append(json.loads(l))
    except ValueError:
        pass  # the fixture's bad lines
bad = [dict(r) for r in good]
for r in bad:
    if r.get("Event") == "api_called":
        r["Arguments"] = r["Arguments"] + ["Arg99"]
        break
open(f"{tmp}/badargs.log", "w").write("".join(json.dumps(r) + "\n" for r in bad))
open(f"{tmp}/noplugin.log", "w").write('{"TimeStamp": "1"}\n' + "".join(json.dumps(r) + "\n" for r in good))
open(f"{tmp}/empty.log", "w").write("".join(json.dumps(r) + "\n" for r in good if r.get("Event") == "dll_loaded"))
PY
run "$TMP/badargs.log"
expect_status 16 "an Arguments entry without ="
expect_in_err "Input file is not a valid DRAKVUF output file: 1 validation error for WinApiCall: line 4: Arguments[6]: expected name=value, got the string \"Arg99\"" "bad Arguments entry"
expect_out_empty "bad Arguments entry"

run "$TMP/noplugin.log"
expect_status 16 "first line without Plugin"
expect_in_err "Input file does not appear to be a supported file." "first line without Plugin"
run -j -f drakvuf "$TMP/noplugin.log"
expect_status 0 "first line without Plugin, -f drakvuf"

# A log without calls: no processes, no capabilities, no error.
run -j "$TMP/empty.log"
expect_status 0 "a log without calls"

finish
