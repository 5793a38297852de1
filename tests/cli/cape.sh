# CAPE reports on the command line: every report kind on one fixture (tests/data/cape),
# a process restriction, a gzip report, velk-freeze and -f freeze, and the reports that are
# refused, each with its exit status and message.
source "$(dirname "$0")/common.bash"

DATA="$SOURCE_ROOT/tests/data/cape"
FREEZE="$(dirname "$VELK")/velk-freeze"

# rules_of: the matched rule names of the -j document in OUT, one a line, sorted.
rules_of() { python3 -c 'import json, sys; print("\n".join(sorted(json.load(sys.stdin)["rules"])))' <<<"$OUT"; }

run "$DATA/basic.json"
expect_status 0 "default"
expect_in_out "persist via Run registry key" "default"
expect_in_out "│ analysis │ dynamic" "default"
expect_in_out "│ arch     │ amd64" "default"

run -v "$DATA/basic.json"
expect_status 0 "-v"
expect_in_out "sample.exe{pid:2000,tid:2004}" "-v"
expect_in_out "cmd.exe{pid:2100,tid:2104}" "-v"

run -vv "$DATA/basic.json"
expect_status 0 "-vv"
# A matched call is shown one argument a line, with its pretty values.
expect_in_out "    Type=REG_SZ," "-vv: call with pretty value"
expect_in_out $'  StartServiceW(\n    ServiceHandle=0x4c,\n    Arguments=,\n  ) -> 0x0' "-vv: list argument"

run -j "$DATA/basic.json"
expect_status 0 "-j"
PLAIN=$(rules_of)
python3 - "$OUT" <<'PY' || fail "-j: metadata"
import json, sys
meta = json.loads(sys.argv[1])["meta"]
a = meta["analysis"]
assert (a["format"], a["arch"], a["os"], a["extractor"]) == ("pe", "amd64", "windows", "CapeExtractor"), a
assert meta["sample"]["md5"] == "0123456789abcdef0123456789abcdef", meta["sample"]
names = [p["name"] for p in a["layout"]["processes"]]
assert names == ["sample.exe", "cmd.exe"], names
calls = [c["name"] for p in a["layout"]["processes"] for t in p["matched_threads"] for c in t["matched_calls"]]
assert "GetUserNameW(UserName=\"analyst\") -> 0x0" in calls, calls
PY

run -j --restrict-to-processes 2100 "$DATA/basic.json"
expect_status 0 "--restrict-to-processes"
[[ "$(rules_of)" == *"get local user name"* && "$(rules_of)" != *"persist via Run registry key"* ]] ||
  fail "--restrict-to-processes 2100: only cmd.exe's rules"

run -j "$DATA/basic.json.gz"
expect_status 0 "gzip"
[[ "$(rules_of)" == "$PLAIN" ]] || fail "gzip report: the same rules as the plain report"

# A batch script's trace: no PE analysis, still analysed.
run -j "$DATA/script_target.json"
expect_status 0 "script target"
expect_in_err "velk currently only supports PE target files" "script target"
[[ "$(rules_of)" == *"persist via Run registry key"* ]] || fail "script target: its trace is matched"

# Frozen and read back: the same capabilities.
"$FREEZE" -q "$DATA/basic.json" "$TMP/basic.frz" || fail "velk-freeze on a CAPE report"
run -j "$TMP/basic.frz"
expect_status 0 "frozen CAPE report"
[[ "$(rules_of)" == "$PLAIN" ]] || fail "frozen CAPE report: the same rules"
cp "$TMP/basic.frz" "$TMP/basic.bin"
run -j -f freeze "$TMP/basic.bin"
expect_status 0 "-f freeze"
[[ "$(rules_of)" == "$PLAIN" ]] || fail "-f freeze: the same rules"

# A report's processes are searched on several threads (its extractor forks), a frozen
# file's on one: the match trees of every rule are the same.
"$FREEZE" -q "$DATA/rules_dynamic.json" "$TMP/many.frz" || fail "velk-freeze on the rule fixtures"
run -j "$DATA/rules_dynamic.json"
expect_status 0 "rule fixtures"
printf '%s' "$OUT" >"$TMP/many.json"
run -j "$TMP/many.frz"
expect_status 0 "frozen rule fixtures"
printf '%s' "$OUT" >"$TMP/one.json"
python3 - "$TMP/many.json" "$TMP/one.json" <<'PY' || fail "searched on several threads and on one: the same matches"
import json, sys
a, b = (json.load(open(p))["rules"] for p in sys.argv[1:3])
assert len(a) > 20 and a == b, (len(a), sorted(set(a) ^ set(b)))
PY

# Refused reports. Made from the fixture: cut short, without processes, a PE target
# without PE analysis, a call with an unknown key, and JSON that is no CAPE report.
python3 - "$DATA/basic.json" "$TMP" <<'PY'
import json, sys
src, tmp = sys.argv[1], sys.argv[2]
text = open(src).read()
open(f"{tmp}/cut.json", "w").write(text[: len(text) - 600])
d = json.loads(text)
d["behavior"]["processes"] = []
json.dump(d, open(f"{tmp}/empty.json", "w"))
d = json.loads(text)
del d["target"]["file"]["pe"]
json.dump(d, open(f"{tmp}/nostatic.json", "w"))
d = json.loads(text)
d["behavior"]["processes"][0]["calls"][1]["stack"] = []
json.dump(d, open(f"{tmp}/badcall.json", "w"))
json.dump({"name": "not a sandbox report", "items": [1, 2]}, open(f"{tmp}/other.json", "w"))
PY

# Cut short: detection reads the top-level keys, and a cut object does not parse; the
# error is not mapped (unexpected-error handler). Named with -f cape it is an invalid report.
run "$TMP/cut.json"
[[ "$STATUS" != 0 ]] || fail "truncated report: non-zero status"
expect_in_err "Unexpected exception raised: ValueError" "truncated report"
expect_out_empty "truncated report"
run -f cape "$TMP/cut.json"
expect_status 16 "truncated report, -f cape"
expect_in_err "Input file is not a valid CAPE report: 1 validation error for CapeReport: invalid JSON" "truncated, -f cape"

run "$TMP/other.json"
expect_status 16 "JSON that is no CAPE report"
expect_in_err "Input file does not appear to be a supported file." "JSON that is no CAPE report"
expect_out_empty "JSON that is no CAPE report"
run -f cape "$TMP/other.json"
expect_status 16 "JSON that is no CAPE report, -f cape"
expect_in_err "target: missing required key" "JSON that is no CAPE report, -f cape"

run "$TMP/badcall.json"
expect_status 16 "unknown key in a call"
expect_in_err "behavior.processes[0].calls[1].stack: unexpected key" "unknown key in a call"

run "$TMP/empty.json"
expect_status 23 "no processes"
expect_in_err "CAPE report is empty or only contains little useful data: CAPE did not capture any processes" "no processes"

run "$TMP/nostatic.json"
expect_status 16 "PE target without PE analysis"
expect_in_err "Input file is not a valid CAPE report: CAPE report missing static analysis" "no static analysis"

finish
