# Files that use loader tricks: PE images that Windows runs (65,535 sections, a 1.5 GiB
# image from a 1 KB file, a section table past the end of the file, an odd Rich header) are
# analysed by the default backend with status 0 and bounded memory; an ELF file whose
# program-header table is cut short is a corrupt file (13), not an unsupported OS.
source "$(dirname "$0")/common.bash"

python3 "$SOURCE_ROOT/tests/data/pe/tricks/make_tricks.py" "$TMP/tricks" || fail "making the trick fixtures"

# run_measured ARGS...: as run, and PEAK_KB is the peak resident memory of velk.
run_measured() {
  PEAK_KB=$(python3 - "$VELK" "$@" 3>&1 >"$TMP/out" 2>"$TMP/err" <<'PY'
import os, resource, subprocess, sys
status = subprocess.run(sys.argv[1:]).returncode
os.write(3, f"{status} {resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss}".encode())
PY
)
  STATUS=${PEAK_KB%% *}
  PEAK_KB=${PEAK_KB##* }
  OUT=$(cat "$TMP/out")
  ERR=$(cat "$TMP/err")
}

# Generous for an instrumented build; a loader that materialised the claimed sizes would
# need 1.5 GiB or more.
MAX_PEAK_KB=$((700 * 1024))
for name in sections65535 huge_image table_past_end odd_rich; do
  run_measured -j "$TMP/tricks/$name.exe"
  expect_status 0 "$name.exe"
  expect_not_in_err "not a valid" "$name.exe"
  [[ "$PEAK_KB" =~ ^[0-9]+$ && "$PEAK_KB" -lt "$MAX_PEAK_KB" ]] || fail "$name.exe: peak memory ${PEAK_KB} KB"
  # The code at the entry point is found: the entry function and the function it calls.
  FUNCTIONS=$(python3 -c 'import json, sys; print(json.load(sys.stdin)["meta"]["analysis"]["feature_counts"]["functions"].__len__())' <<<"$OUT" 2>/dev/null)
  [[ "$FUNCTIONS" == 2 ]] || fail "$name.exe: 2 functions expected, got '$FUNCTIONS'"
  echo "$name.exe: status $STATUS, peak ${PEAK_KB} KB"
done

# An ELF program whose program-header table runs past the end of the file.
python3 - "$SOURCE_ROOT/tests/data/elf/hello_dyn" "$TMP/cut_phdrs" <<'PY'
import struct, sys
b = open(sys.argv[1], "rb").read()
phoff = struct.unpack_from("<Q", b, 32)[0]
open(sys.argv[2], "wb").write(b[:phoff + 56 * 2 + 20])
PY
run "$TMP/cut_phdrs"
expect_status 13 "cut program-header table"
expect_in_err "Input file '$TMP/cut_phdrs' is not a valid file: program header table outside the file" "cut program-header table"
expect_not_in_err "supported OS" "cut program-header table"

finish
