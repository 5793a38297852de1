# The rule cache from the command line: the first run parses the rules and writes the cache
# file, the next run loads the rule set from it, and a damaged cache file is deleted and the
# rules parsed again, without the user seeing more than debug messages.
source "$(dirname "$0")/common.bash"

SAMPLE="$SOURCE_ROOT/tests/data/samples/tcp_client32.exe"
RULES="$SOURCE_ROOT/tests/data/rules/valid"

run -d -r "$RULES" "$SAMPLE"
[[ "$STATUS" != 12 ]] || fail "first run: the run must get past rule loading"
expect_in_err "loaded rule: 'resolve host name'" "first run"
expect_in_err "rule set cached to" "first run"
CACHE_FILES=("$XDG_CACHE_HOME"/velk-*.cache)
[[ ${#CACHE_FILES[@]} == 1 && -f "${CACHE_FILES[0]}" ]] || fail "first run: expected one cache file in $XDG_CACHE_HOME"

run -d -r "$RULES" "$SAMPLE"
[[ "$STATUS" != 12 ]] || fail "second run: the run must get past rule loading"
expect_in_err "loading rule set from cache:" "second run"
expect_not_in_err "loaded rule:" "second run"
expect_in_err "successfully loaded 3 rules" "second run"

# A cache file cut short: deleted, the rules parsed, a fresh file written.
head -c 100 "${CACHE_FILES[0]}" > "$TMP/short" && mv "$TMP/short" "${CACHE_FILES[0]}"
run -d -r "$RULES" "$SAMPLE"
[[ "$STATUS" != 12 ]] || fail "damaged cache: the run must get past rule loading"
expect_in_err "rule set cache is invalid:" "damaged cache"
expect_in_err "loaded rule: 'resolve host name'" "damaged cache"
expect_in_err "successfully loaded 3 rules" "damaged cache"

# Without -d nothing of this shows.
run -r "$RULES" "$SAMPLE"
expect_not_in_err "cache" "quiet run"

finish
