# The four reports of a run over frozen features, static and dynamic, with a small rule set
# of our own (namespaces, a library rule, a basic-block subscope and a call subscope, MAEC,
# ATT&CK and MBC entries, a regex with captures, counts, a not and an optional), compared
# with the golden files tests/data/golden/cli_*. The inputs and rules are copied to a
# directory whose path always has the same length (the reports' column widths follow the
# sample path), and the run's time stamp and that directory are replaced by placeholders.
# VELK_REGENERATE_GOLDENS=1 rewrites the goldens.
source "$(dirname "$0")/common.bash"

GOLDEN="$SOURCE_ROOT/tests/data/golden"
WORK=$(mktemp -d /tmp/vg.XXXXXX)
trap 'rm -rf "$TMP" "$WORK"' EXIT
cp -r "$SOURCE_ROOT/tests/data/rules/report" "$WORK/rules"
cp "$SOURCE_ROOT/fuzz/corpus/freeze/static.frz" "$SOURCE_ROOT/fuzz/corpus/freeze/dynamic.frz" "$WORK/"
RULES="$WORK/rules"
cd "$WORK" || exit 1

normalise() {
  sed -E -e "s#$WORK#<dir>#g" \
         -e 's/^(timestamp +)[0-9-]+ [0-9:.]+$/\1<timestamp>/' \
         -e 's/"timestamp":"[^"]*"/"timestamp":"<timestamp>"/'
}

for flavor in static dynamic; do
  for mode in default verbose vverbose json; do
    case $mode in
      default) opts=() ;;
      verbose) opts=(-v) ;;
      vverbose) opts=(-vv) ;;
      json) opts=(-j) ;;
    esac
    run "${opts[@]}" -r "$RULES" "$flavor.frz"
    expect_status 0 "$flavor $mode"
    golden="$GOLDEN/cli_${flavor}_$mode.txt"
    if [[ -n "${VELK_REGENERATE_GOLDENS:-}" ]]; then
      normalise <"$TMP/out" >"$golden"
      continue
    fi
    [[ -f "$golden" ]] || { fail "missing golden file $golden"; continue; }
    if ! normalise <"$TMP/out" | diff -u "$golden" - >"$TMP/diff"; then
      fail "$flavor $mode differs from $golden: $(head -c 3000 "$TMP/diff")"
    fi
  done
done

# The document written with -j, read back as input, gives the same report.
for flavor in static dynamic; do
  run -j -r "$RULES" "$flavor.frz"
  cp "$TMP/out" "$TMP/$flavor.json"
  for opts in -j -vv; do
    run "$opts" -r "$RULES" "$TMP/$flavor.json"
    expect_status 0 "$flavor document read back with $opts"
    again=$(normalise <"$TMP/out" | sed -E -e "s#$TMP/$flavor.json#<dir>/$flavor.frz#g" \
            -e 's/"argv":\[[^]]*\]//')
    want=$(normalise <"$GOLDEN/cli_${flavor}_$([[ $opts == -j ]] && echo json || echo vverbose).txt" |
           sed -E 's/"argv":\[[^]]*\]//')
    [[ "$again" == "$want" ]] || fail "$flavor document read back with $opts gives the same report"
  done
done

finish
