# Every capability rule of the embedded set is proven on a fixture of ours: its `examples`
# meta names fixtures that exist below tests/data, and a command-line test expects it to
# match (scripts/rule_coverage.py says which rules are not).
source "$(dirname "$0")/common.bash"

OUT=$(python3 "$SOURCE_ROOT/scripts/rule_coverage.py" --check --quiet 2>&1) || fail "unproven capability rules:"$'\n'"$OUT"

finish
