# The command line itself: version, help, usage errors, option values the parser accepts.
source "$(dirname "$0")/common.bash"

run --version
expect_status 0 "--version"
[[ "$OUT" == "velk 7.4.0" ]] || fail "--version prints the name and the version"
expect_err_empty "--version"

run -h
expect_status 0 "-h"
[[ "$OUT" == "usage: velk [-h]"* ]] || fail "-h starts with the usage line"
expect_in_out "The ORVIL team's open-source tool to identify capabilities in executable files." "-h description"
expect_in_out "positional arguments:" "-h"
expect_in_out "  input_file            path to file to analyze" "-h"
expect_in_out "  -j, --json            emit JSON instead of text" "-h"
expect_in_out "  velk  -r      /path/to/rules  suspicious.exe" "-h epilog as written"
expect_err_empty "-h"

run --help
expect_status 0 "--help"

run --no-such-option "$TMP/x"
expect_status 2 "unknown option"
expect_in_err "velk: error: unrecognized arguments: --no-such-option" "unknown option"
expect_out_empty "unknown option"

run
expect_status 2 "no input"
expect_in_err "velk: error: the following arguments are required: input_file" "no input"

run --v "$TMP/x"
expect_status 2 "ambiguous abbreviation"
expect_in_err "velk: error: ambiguous option: --v could match --verbose, --vverbose, --version" "ambiguous"

run -f result "$TMP/x"
expect_status 2 "-f result"
expect_in_err "argument -f/--format: invalid choice: 'result'" "-f result"
expect_out_empty "-f result"

# Every format choice passes the parser; the missing input then stops the run.
for format in auto pe dotnet elf sc32 sc64 cape drakvuf vmray freeze binexport2; do
  run -f "$format" -r "$TMP" "$TMP/missing"
  expect_status 11 "-f $format is accepted"
done
for backend in auto vivisect ida pefile binja dotnet binexport2 freeze cape drakvuf vmray; do
  run -b "$backend" -r "$TMP" "$TMP/missing"
  expect_status 11 "-b $backend is accepted"
done
# Abbreviated long options.
run --form pe --rul "$TMP" "$TMP/missing"
expect_status 11 "abbreviated options"

finish
