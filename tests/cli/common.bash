# Shared by the command-line tests (sourced; not a test itself): runs velk and checks its
# status and output. Each check prints what failed; finish exits non-zero if any did.

VELK=$(realpath "$1")
SOURCE_ROOT=$(realpath "$2")
FAILURES=0
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
# Keep the machine's rule cache directory out of the tests.
export XDG_CACHE_HOME="$TMP/cache"

# run ARGS...: runs velk, leaving STATUS, OUT and ERR.
run() {
  "$VELK" "$@" >"$TMP/out" 2>"$TMP/err"
  STATUS=$?
  OUT=$(cat "$TMP/out")
  ERR=$(cat "$TMP/err")
}

fail() {
  echo "FAIL: $*"
  echo "  command status: $STATUS"
  echo "  stdout: ${OUT:0:2000}"
  echo "  stderr: ${ERR:0:2000}"
  FAILURES=$((FAILURES + 1))
}

expect_status() {  # expected, description
  [[ "$STATUS" == "$1" ]] || fail "$2: expected status $1"
}
expect_out_empty() {  # description
  [[ -z "$OUT" ]] || fail "$1: expected nothing on standard output"
}
expect_err_empty() {
  [[ -z "$ERR" ]] || fail "$1: expected nothing on standard error"
}
expect_in_out() {  # text, description
  [[ "$OUT" == *"$1"* ]] || fail "$2: expected on standard output: $1"
}
expect_in_err() {
  [[ "$ERR" == *"$1"* ]] || fail "$2: expected on standard error: $1"
}
expect_not_in_err() {
  [[ "$ERR" != *"$1"* ]] || fail "$2: not expected on standard error: $1"
}

# Rule fixtures (set DATA to their directory first).
# matched FIXTURE OPTIONS...: the matched rule names of the -j document, one a line, sorted.
matched() {
  local fixture=$1
  shift
  run -j "$@" "$DATA/$fixture"
  expect_status 0 "velk -j $* $fixture"
  MATCHED=$(python3 -c 'import json, sys; print("\n".join(sorted(json.load(sys.stdin)["rules"])))' <<<"$OUT" 2>/dev/null)
}

# expect_exactly FIXTURE: the rules read from standard input (one a line) are the matched set.
expect_exactly() {
  local expected missing extra
  expected=$(grep -v '^$' | sort)
  missing=$(comm -23 <(echo "$expected") <(echo "$MATCHED"))
  extra=$(comm -13 <(echo "$expected") <(echo "$MATCHED"))
  [[ -z "$missing" ]] || fail "$1: rules that did not match:"$'\n'"$missing"
  [[ -z "$extra" ]] || fail "$1: rules that matched without being expected:"$'\n'"$extra"
}

expect_not() {  # fixture, rule, why
  grep -qxF "$2" <<<"$MATCHED" && fail "$1: \"$2\" must not match: $3"
  return 0
}

# expect_dynamic_rules NAME, expectations on stdin: runs `velk -j` on the sandbox fixtures
# tests/data/cape/NAME.json, drakvuf/NAME.log and vmray/NAME.zip (written by
# tests/data/cape/rule_fixtures*.py). Each line names a process id and a rule that must
# match in that process or, after "!", one that must not; "#" lines are comments. All three
# fixtures must give the same matches.
expect_dynamic_rules() {
  local name=$1 EXPECTED_LINES fixture MATCHES CAPE_MATCHES line pid rule
  EXPECTED_LINES=$(cat)
  for fixture in cape/$name.json drakvuf/$name.log vmray/$name.zip; do
    run -j "$SOURCE_ROOT/tests/data/$fixture"
    expect_status 0 "velk -j $fixture"
    # "pid rule" for every match of every rule.
    MATCHES=$(python3 -c '
import json, sys
doc = json.load(sys.stdin)
for name, rule in doc["rules"].items():
    for address, _ in rule["matches"]:
        print(address["value"][1], name)
' <<<"$OUT" | sort -u)

    while IFS= read -r line; do
      [[ -z "$line" || "$line" == \#* ]] && continue
      pid=${line%% *}
      rule=${line#* }
      if [[ "$rule" == !* ]]; then
        grep -qxF "$pid ${rule#!}" <<<"$MATCHES" && fail "$fixture, process $pid: \"${rule#!}\" must not match"
      else
        grep -qxF "$pid $rule" <<<"$MATCHES" || fail "$fixture, process $pid: \"$rule\" did not match"
      fi
    done <<<"$EXPECTED_LINES"

    if [[ "$fixture" == cape/* ]]; then
      CAPE_MATCHES=$MATCHES
    elif [[ "$MATCHES" != "$CAPE_MATCHES" ]]; then
      fail "$fixture: process matches differ from the CAPE fixture's:"$'\n'"$(diff <(echo "$CAPE_MATCHES") <(echo "$MATCHES"))"
    fi
  done
}

finish() {
  if [[ $FAILURES -ne 0 ]]; then
    echo "$FAILURES check(s) failed"
    exit 1
  fi
  echo "all checks passed"
}
