# Loading rules from -r paths: a valid rule directory gets past rule loading, invalid rules
# and rule sets stop the run with status 12, and the tag filter (-t).
source "$(dirname "$0")/common.bash"

SAMPLE="$SOURCE_ROOT/tests/data/samples/tcp_client32.exe"
RULES="$SOURCE_ROOT/tests/data/rules"

expect_rule_error() {  # description
  expect_status 12 "$1"
  expect_in_err "Make sure your file directory contains properly formatted velk rules." "$1"
  expect_in_err "Please ensure you're using the rules that correspond to your major version of velk (7)" "$1"
  expect_in_err "Or, for more details, see the rule set documentation here: " "$1"
  expect_out_empty "$1"
}

# A valid directory: the rules load (the README beside them is skipped quietly) and the run
# goes on to the input.
run -d -r "$RULES/valid" "$SAMPLE"
[[ "$STATUS" != 12 ]] || fail "valid rules: the run must get past rule loading"
expect_in_err "successfully loaded 3 rules" "valid rules"
expect_in_err "loaded rule: 'resolve host name' with scope: static-scope: function, dynamic-scope: call" "valid rules"
expect_not_in_err "skipping non-.yml file" "valid rules"

# Two files that define the same rule.
run -r "$RULES/duplicate" "$SAMPLE"
expect_rule_error "duplicate names"
expect_in_err "invalid rule: duplicate rule name: write file" "duplicate names"

# A file that is not YAML, and a rule naming a rule that does not exist.
mkdir -p "$TMP/broken" "$TMP/missing-dependency" "$TMP/empty"
printf 'rule: [unclosed\n' >"$TMP/broken/broken.yml"
run -r "$TMP/broken" "$SAMPLE"
expect_rule_error "malformed YAML"
expect_in_err "invalid rule: " "malformed YAML"
cat >"$TMP/missing-dependency/uses.yml" <<'RULE'
rule:
  meta:
    name: uses another
    scopes:
      static: function
      dynamic: unsupported
  features:
    - match: not there
RULE
run -r "$TMP/missing-dependency" "$SAMPLE"
expect_rule_error "missing dependency"
expect_in_err "invalid rule: rule \"uses another\" depends on missing rule \"not there\"" "missing dependency"

# A directory without rules is an empty rule set.
run -r "$TMP/empty" "$SAMPLE"
expect_rule_error "no rules"
expect_in_err "invalid rule set: no rules selected" "no rules"

# The tag filter selects the rules that mention the tag with their dependencies.
run -d -t T1095 -r "$RULES/valid" "$SAMPLE"
[[ "$STATUS" != 12 ]] || fail "-t: the run must get past rule loading"
expect_in_err "selected 2 rules" "-t"
expect_in_err " 1. connect TCP socket" "-t"
expect_in_err " 2. create TCP socket" "-t"

# A tag that selects nothing is not a rule error: the unexpected-error handler reports it.
run -t "no such tag" -r "$RULES/valid" "$SAMPLE"
expect_status 1 "-t selecting nothing"
expect_in_err "Unexpected exception raised: InvalidRuleSet. Please run velk in debug mode (-d/--debug) " "-t selecting nothing"
expect_out_empty "-t selecting nothing"

finish
