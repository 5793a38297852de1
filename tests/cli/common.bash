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

finish() {
  if [[ $FAILURES -ne 0 ]]; then
    echo "$FAILURES check(s) failed"
    exit 1
  fi
  echo "all checks passed"
}
