# Library functions recognised by the embedded signatures on statically linked mingw
# programs: listed in the metadata with their names, skipped by the search, named by
# function-name features, and calls to them give API features with their names.
source "$(dirname "$0")/common.bash"

DATA="$SOURCE_ROOT/tests/data/flirt"
FREEZE="$(dirname "$VELK")/velk-freeze"

library_functions() {  # the names in the -j document on standard input, one a line
  python3 -c 'import json, sys; print("\n".join(f["name"] for f in json.load(sys.stdin)["meta"]["analysis"]["library_functions"]))'
}

# i386 names carry the C compiler's extra leading underscore.
for case in "prog1_x64.exe __tmainCRTStartup __mingw_vsnprintf" "prog1_x86.exe ___tmainCRTStartup ___mingw_vsnprintf"; do
  read -r exe startup helper <<<"$case"
  run -q -j "$DATA/$exe"
  expect_status 0 "$exe"
  names=$(library_functions <<<"$OUT")
  grep -qxF "$startup" <<<"$names" || fail "$exe: the start-up code is a library function"
  grep -qxF "$helper" <<<"$names" || fail "$exe: $helper is a library function"
  # The search skips them: with no signatures the same program has more matches.
  with=$(python3 -c 'import json, sys; print(sum(len(r["matches"]) for r in json.load(sys.stdin)["rules"].values()))' <<<"$OUT")
  mkdir -p "$TMP/nosigs"
  run -q -j -s "$TMP/nosigs" "$DATA/$exe"
  expect_status 0 "$exe without signatures"
  [[ -z "$(library_functions <<<"$OUT")" ]] || fail "$exe: no library functions without signatures"
  without=$(python3 -c 'import json, sys; print(sum(len(r["matches"]) for r in json.load(sys.stdin)["rules"].values()))' <<<"$OUT")
  (( with < without )) || fail "$exe: library functions are not searched ($with vs $without matches)"
done

# Function names and API features in the frozen features.
"$FREEZE" -q "$DATA/prog1_x64.exe" "$TMP/p.frz" || fail "velk-freeze prog1_x64.exe"
python3 - "$TMP/p.frz" <<'PY' || fail "frozen features of prog1_x64.exe"
import json, sys, zlib
d = json.loads(zlib.decompress(open(sys.argv[1], "rb").read()[8:]))
names = {f["feature"].get("function_name") for f in d["features"]["file"]}
assert {"__tmainCRTStartup", "_tmainCRTStartup", "__mingw_vsnprintf"} <= names, names
apis = {x["feature"]["api"] for f in d["features"]["functions"] for b in f["basic_blocks"]
        for i in b["instructions"] for x in i["features"] if x["feature"]["type"] == "api"}
assert {"__mingw_vsnprintf", "_mingw_vsnprintf"} <= apis, sorted(apis)[:40]
PY

finish
