# VMRay archives on the command line: every report kind on the encrypted fixture
# (tests/data/vmray), the plain one, the password setting, and the archives that are
# refused, each with its exit status and message: a log member missing, another password,
# a member that inflates past its cap and one that states a size past it.
source "$(dirname "$0")/common.bash"

DATA="$SOURCE_ROOT/tests/data/vmray"

rules_of() { python3 -c 'import json, sys; print("\n".join(sorted(json.load(sys.stdin)["rules"])))' <<<"$OUT"; }

run "$DATA/basic.zip"
expect_status 0 "default"
expect_in_out "create process with hidden window" "default"

run -v "$DATA/basic.zip"
expect_status 0 "-v"
expect_in_out "sample.exe{pid:2000,tid:2004}" "-v"

run -vv "$DATA/basic.zip"
expect_status 0 "-vv"
expect_in_out 'lpCommandLine: "cmd.exe /c whoami"' "-vv: the matched call's parameters"

run -j "$DATA/basic.zip"
expect_status 0 "-j"
PLAIN=$(rules_of)
python3 - "$OUT" <<'PY' || fail "-j: metadata"
import json, sys
meta = json.loads(sys.argv[1])["meta"]
a = meta["analysis"]
assert (a["format"], a["arch"], a["os"], a["extractor"]) == ("pe", "amd64", "windows", "VMRayExtractor"), a
assert meta["sample"]["sha256"] == "7d067991a63b8768e5c354bffaedb4080329af318483e98247ebf724d9dbfb8f", meta["sample"]
PY

run -j -f vmray - <"$DATA/basic.zip"
expect_status 0 "archive on standard input"
[[ "$(rules_of)" == "$PLAIN" ]] || fail "archive on standard input: the same rules"
OUT=$(cat "$DATA/basic.zip" | "$VELK" -j -f vmray - 2>"$TMP/err"); STATUS=$?; ERR=$(cat "$TMP/err")
expect_status 0 "archive through a pipe"
[[ "$(rules_of)" == "$PLAIN" ]] || fail "archive through a pipe: the same rules"

run -j "$DATA/basic_plain.zip"
expect_status 0 "plain archive"
[[ "$(rules_of)" == "$PLAIN" ]] || fail "plain archive: the same rules as the encrypted one"

run "$DATA/wrong_password.zip"
expect_status 16 "another password"
expect_in_err "Input file is not a valid VMRay analysis archive: cannot read member logs/summary_v2.json of $DATA/wrong_password.zip: wrong password" "another password"
expect_out_empty "another password"
VELK_VMRAY_ARCHIVE_PASSWORD=notright run -j "$DATA/wrong_password.zip"
expect_status 0 "VELK_VMRAY_ARCHIVE_PASSWORD"

# Archives made from the plain fixture: without the function log; with a summary of zeros
# beyond the cap (256 MiB, deflated to a few hundred kilobytes) that states a small size;
# with a summary that states a size beyond the cap.
python3 - "$DATA/basic_plain.zip" "$TMP" <<'PY'
import struct, sys, zipfile
src, tmp = sys.argv[1], sys.argv[2]
members = {}
with zipfile.ZipFile(src) as z:
    for n in z.namelist():
        members[n] = z.read(n)
with zipfile.ZipFile(f"{tmp}/noflog.zip", "w", zipfile.ZIP_DEFLATED) as z:
    for n, d in members.items():
        if n != "logs/flog.xml":
            z.writestr(n, d)
with zipfile.ZipFile(f"{tmp}/bomb.zip", "w", zipfile.ZIP_DEFLATED) as z:
    with z.open("logs/summary_v2.json", "w") as out:
        chunk = b"\0" * (1 << 20)
        for _ in range(257):
            out.write(chunk)
    for n, d in members.items():
        if n != "logs/summary_v2.json":
            z.writestr(n, d)
# The bomb states 1000 bytes in both of its headers; it inflates to 257 MiB all the same.
data = bytearray(open(f"{tmp}/bomb.zip", "rb").read())
at = data.find(b"PK\x01\x02")
assert data[at + 46: at + 46 + 20] == b"logs/summary_v2.json"
data[at + 24: at + 28] = struct.pack("<I", 1000)
data[22:26] = struct.pack("<I", 1000)
open(f"{tmp}/bomb.zip", "wb").write(bytes(data))
with zipfile.ZipFile(f"{tmp}/claims.zip", "w", zipfile.ZIP_DEFLATED) as z:
    for n, d in members.items():
        z.writestr(n, d)
data = bytearray(open(f"{tmp}/claims.zip", "rb").read())
# The summary's entry in the central directory states 4 GiB - 1 uncompressed bytes.
at = data.find(b"PK\x01\x02")
assert data[at + 46: at + 46 + 20] == b"logs/summary_v2.json"
data[at + 24: at + 28] = struct.pack("<I", 0xFFFFFFFE)
open(f"{tmp}/claims.zip", "wb").write(bytes(data))
PY

run "$TMP/noflog.zip"
expect_status 16 "no function log"
expect_in_err "Input file does not appear to be a supported file." "no function log"
run -f vmray "$TMP/noflog.zip"
expect_status 16 "no function log, -f vmray"
expect_in_err "Input file is not a valid VMRay analysis archive: zip archive $TMP/noflog.zip has no member logs/flog.xml" "no function log, -f vmray"

# The bomb's peak memory stays near the cap (the run's maximum resident size, in kB).
STATUS=$(python3 - "$VELK" "$TMP" <<'EOF'
import resource, subprocess, sys
velk, tmp = sys.argv[1], sys.argv[2]
with open(f"{tmp}/out", "wb") as out, open(f"{tmp}/err", "wb") as err:
    status = subprocess.run([velk, f"{tmp}/bomb.zip"], stdout=out, stderr=err).returncode
open(f"{tmp}/bomb.kb", "w").write(str(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))
print(status)
EOF
)
OUT=$(cat "$TMP/out")
ERR=$(cat "$TMP/err")
expect_status 16 "a member that inflates past its cap"
expect_in_err "inflates to more than the 268435456 bytes allowed" "a member that inflates past its cap"
# A sanitized build's allocator and shadow memory are most of its peak: checked elsewhere.
if [[ -z "${VELK_SANITIZED:-}" ]]; then
  (( $(cat "$TMP/bomb.kb") < 400000 )) || fail "zip bomb: peak memory $(cat "$TMP/bomb.kb") kB"
fi

run "$TMP/claims.zip"
expect_status 16 "a member that states a size past its cap"
expect_in_err "states a size of 4294967294 bytes, more than the 268435456 allowed" "a member that states a size past its cap"

finish
