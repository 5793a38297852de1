# Log levels (-q, -d), the unexpected-error handler and the interrupt.
source "$(dirname "$0")/common.bash"

MISSING="$TMP/missing.exe"
SAMPLE="$SOURCE_ROOT/tests/data/samples/tcp_client32.exe"

run -r "$TMP" "$MISSING"
expect_not_in_err "DEBUG" "default level is info"
expect_in_err "ERROR" "errors are shown by default"

run -d -r "$TMP" "$MISSING"
expect_status 11 "-d"
expect_in_err "DEBUG" "-d shows debug messages"
expect_in_err "using rules path: $TMP" "-d shows the rule paths"

run -q -r "$TMP" "$MISSING"
expect_status 11 "-q"
expect_in_err "sample path $MISSING does not exist or cannot be accessed" "-q still shows errors"

run -q -d -r "$TMP" "$MISSING"
expect_status 11 "-q -d"
expect_not_in_err "DEBUG" "-q wins over -d for the level"

# An error no step maps: a rule cache directory that cannot be created.
printf 'x' >"$TMP/a-file"
export XDG_CACHE_HOME="$TMP/a-file/cache"
run -r "$TMP" "$SAMPLE"
expect_status 1 "unexpected error"
expect_in_err "Unexpected exception raised: " "unexpected error"
expect_in_err ". Please run velk in debug mode (-d/--debug) to see the stack trace." "unexpected error"
[[ $(printf '%s\n' "$ERR" | grep -c .) == 1 ]] || fail "the unexpected error is one line"
expect_out_empty "unexpected error"

run -d -r "$TMP" "$SAMPLE"
expect_status 1 "unexpected error with -d"
expect_not_in_err "Unexpected exception raised" "-d reports the error itself"
expect_in_err "Call trace" "-d prints a call trace"
expect_in_err "Error: " "-d prints the error's type and description"

# -q -d: the level is warning, and the handler stays off (debug).
run -q -d -r "$TMP" "$SAMPLE"
expect_status 1 "unexpected error with -q -d"
expect_in_err "Call trace" "-q -d keeps the call trace"
export XDG_CACHE_HOME="$TMP/cache"

# An interrupt: the input is a pipe nobody writes to, so the program waits in the input
# check until it is interrupted. A background job of this shell starts with interrupts
# ignored, so signals sent before the program installed its handler are lost: keep sending.
mkfifo "$TMP/pipe"
"$VELK" -r "$TMP" "$TMP/pipe" >"$TMP/out" 2>"$TMP/err" &
pid=$!
for _ in $(seq 100); do
  sleep 0.1
  kill -INT "$pid" 2>/dev/null || break
done
if kill -0 "$pid" 2>/dev/null; then
  kill -KILL "$pid"
  fail "the program did not end on an interrupt"
fi
wait "$pid"
STATUS=$?
OUT=$(cat "$TMP/out")
ERR=$(cat "$TMP/err")
[[ "$STATUS" != 0 ]] || fail "an interrupt ends the run with a non-zero status"
expect_in_err "KeyboardInterrupt detected, program terminated" "interrupt"
expect_out_empty "interrupt"

finish
