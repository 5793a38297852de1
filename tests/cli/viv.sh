# The code-analysis backend from the command line: shellcode, PE and ELF inputs give a
# report with the embedded rules (text, -v, -vv, -j), and freezing an input with
# velk-freeze then running velk on the frozen file gives the same matches at the same
# addresses as running velk on the input itself.
source "$(dirname "$0")/common.bash"

FREEZE="$(dirname "$VELK")/velk-freeze"
[[ -x "$FREEZE" ]] || { echo "FAIL: $FREEZE is not built"; exit 1; }
DATA="$SOURCE_ROOT/tests/data"

# The matches of a -j document as sorted "rule @ address" lines.
matches() {
  python3 -c '
import json, sys
doc = json.load(open(sys.argv[1]))
for name, rule in sorted(doc["rules"].items()):
    for address, _ in rule["matches"]:
        print(name, "@", json.dumps(address, sort_keys=True))
' "$1" | sort
}

# input, format, rule expected to match (empty: none required), description
check_input() {
  local input=$1 format=$2 rule=$3 what=$4
  run -q -f "$format" "$input"
  expect_status 0 "$what: default report"
  expect_in_out "│ format   │ $format " "$what: default report gives the format"
  for flag in -v -vv; do
    run -q "$flag" -f "$format" "$input"
    expect_status 0 "$what: $flag"
    expect_in_out "$rule" "$what: $flag names the rule"
    expect_in_out "VivisectFeatureExtractor" "$what: $flag names the extractor"
  done
  # A frozen file does not record which functions were library functions, so its search
  # covers them all; the direct run that it is compared with uses no signatures either.
  mkdir -p "$TMP/nosigs"
  run -q -j -s "$TMP/nosigs" -f "$format" "$input"
  expect_status 0 "$what: -j"
  echo "$OUT" > "$TMP/direct.json"
  matches "$TMP/direct.json" > "$TMP/direct.matches"
  [[ -z "$rule" ]] || grep -qF "$rule @" "$TMP/direct.matches" || fail "$what: -j has a match of $rule"

  "$FREEZE" -q -f "$format" "$input" "$TMP/frozen.frz" 2>"$TMP/freeze.err" ||
    { STATUS=$?; ERR=$(cat "$TMP/freeze.err"); fail "$what: velk-freeze"; return; }
  run -q -j "$TMP/frozen.frz"
  expect_status 0 "$what: frozen file"
  echo "$OUT" > "$TMP/frozen.json"
  matches "$TMP/frozen.json" > "$TMP/frozen.matches"
  [[ -z "$rule" ]] || grep -qF "$rule @" "$TMP/frozen.matches" || fail "$what: frozen file matches $rule"
  diff "$TMP/direct.matches" "$TMP/frozen.matches" > "$TMP/diff" ||
    fail "$what: frozen and direct matches differ: $(head -c 1500 "$TMP/diff")"
  rm -f "$TMP/direct.matches" "$TMP/frozen.frz"
}

check_input "$DATA/viv/insn32.bin" sc32 "get program counter via call \$+5" "sc32 fixture"
check_input "$DATA/viv/insn64.bin" sc64 "" "sc64 fixture"
check_input "$DATA/samples/tcp_client64.exe" pe "act as TCP client" "PE32+ sample"
check_input "$DATA/samples/tcp_client32.exe" pe "act as TCP client" "PE32 sample"
check_input "$DATA/elf/hello_dyn" elf "" "ELF fixture"
check_input "$DATA/pe/capabilities32.exe" pe "inject code via remote thread" "PE32 fixture"
check_input "$DATA/pe/capabilities64.exe" pe "inject code via remote thread" "PE32+ fixture"

# Shellcode with an explicit OS: the OS is a global feature of every scope.
run -q -j -f sc32 --os windows "$DATA/viv/insn32.bin"
expect_status 0 "sc32 --os windows"
expect_in_out '"os":"windows"' "sc32 --os windows: metadata OS"

finish
