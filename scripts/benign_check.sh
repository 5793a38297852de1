#!/usr/bin/env bash
# Benign-corpus check: runs velk over programs known to be ordinary (the ELF files of a
# Debian 12 install, and any directories of Windows PE files given with --pe), writes per
# rule the number and share of files it matched, and fails when a rule matches a program
# its meta says it must not.
#
# Every rule says in its meta "benign-programs" on which operating systems ordinary
# programs are expected to show the capability: [linux, windows] for things every program
# does (open files, create sockets), [windows] for a Windows-only capability, [] for what
# no ordinary program does (anti-analysis tricks, shellcode techniques, packers). A match
# on a file whose operating system is not in that list is a wrong match; .NET assemblies
# (OS "any") may match every rule whose list is not empty. Matches as such
# are only counted: most capability rules rightly match some system programs.
#
# By default the corpus is the fixed list of common programs and libraries below (files
# missing on this machine are skipped, so the run is the same on every Debian 12 install
# with the packages of scripts/setup.sh); --elf-dir adds every ELF file of a directory.
#
#   scripts/benign_check.sh [--velk build/velk] [--rules rules] [--pe DIR]... [--elf-dir DIR]...
#                           [--no-default-list] [--jobs N] [--report FILE] [--results DIR]
#
# Exit status: 0 when no rule matched where it must not and velk analysed every file; 1
# otherwise (each wrong match is listed with its first addresses: look at it with
# `velk -vv -t "RULE" FILE`); 2 for a usage error.
set -euo pipefail
cd "$(dirname "$0")/.."

# Programs and shared libraries present on a Debian 12 system after scripts/setup.sh:
# core utilities, shells, the package manager, compilers' tools, network clients and the
# libraries they use. Deliberately a few of each kind, bounded so that the check runs in
# about a minute on two cores.
DEFAULT_FILES=(
  /usr/bin/ls /usr/bin/cp /usr/bin/cat /usr/bin/tar /usr/bin/gzip /usr/bin/grep /usr/bin/sed
  /usr/bin/find /usr/bin/xargs /usr/bin/bash /usr/bin/dash /usr/bin/perl /usr/bin/git
  /usr/bin/ninja /usr/bin/python3.11 /usr/bin/make /usr/bin/as /usr/bin/dpkg /usr/bin/gpgv
  /usr/bin/du /usr/bin/sort /usr/bin/mount /usr/bin/login /usr/bin/su /usr/bin/getent
  /usr/bin/xz /usr/bin/diff /usr/bin/readelf /usr/bin/ssh /usr/bin/wget /usr/bin/curl
  /usr/bin/openssl /usr/sbin/ldconfig /usr/sbin/agetty /usr/lib/apt/methods/http
  /usr/lib/git-core/git-daemon /usr/lib/git-core/git-imap-send
  /usr/lib/x86_64-linux-gnu/libc.so.6 /usr/lib/x86_64-linux-gnu/libm.so.6
  /usr/lib/x86_64-linux-gnu/libresolv.so.2 /usr/lib/x86_64-linux-gnu/libstdc++.so.6
  /usr/lib/x86_64-linux-gnu/libgcc_s.so.1 /usr/lib/x86_64-linux-gnu/libz.so.1
  /usr/lib/x86_64-linux-gnu/libbz2.so.1.0 /usr/lib/x86_64-linux-gnu/liblzma.so.5
  /usr/lib/x86_64-linux-gnu/libzstd.so.1 /usr/lib/x86_64-linux-gnu/libcrypto.so.3
  /usr/lib/x86_64-linux-gnu/libssl.so.3 /usr/lib/x86_64-linux-gnu/libgnutls.so.30
  /usr/lib/x86_64-linux-gnu/libnettle.so.8 /usr/lib/x86_64-linux-gnu/libgmp.so.10
  /usr/lib/x86_64-linux-gnu/libcurl-gnutls.so.4 /usr/lib/x86_64-linux-gnu/libsystemd.so.0
  /usr/lib/x86_64-linux-gnu/libapt-pkg.so.6.0 /usr/lib/x86_64-linux-gnu/libselinux.so.1
  /usr/lib/x86_64-linux-gnu/libpam.so.0 /usr/lib/x86_64-linux-gnu/libblkid.so.1
  /usr/lib/x86_64-linux-gnu/libmount.so.1 /usr/lib/x86_64-linux-gnu/libexpat.so.1
  /usr/lib/x86_64-linux-gnu/libpcre2-8.so.0 /usr/lib/x86_64-linux-gnu/libyaml-0.so.2
  /usr/lib/x86_64-linux-gnu/libidn2.so.0 /usr/lib/x86_64-linux-gnu/libkrb5.so.3
)

# Wrong matches known and not yet fixed, each with its reason: "rule|file name (or the start of
# it, before a version)|reason". They are listed but do not fail the check; one that no longer
# happens is reported, to be removed.
KNOWN_WRONG=(
  "check for software breakpoints|libcrypto.so.3|the X9.31 padding trailer byte is 0xCC, compared in a function with a loop"
)

# One file's analysis may take this long before it counts as a failure (seconds).
PER_FILE_TIMEOUT=300

velk=build/velk
rules=rules
pe_dirs=()
elf_dirs=()
use_default=1
jobs=$(nproc 2>/dev/null || echo 2)
report=""
results=""
usage() { sed -n '18,20p' "$0" | sed 's/^# \{0,3\}//' >&2; exit 2; }
while [[ $# -gt 0 ]]; do
  case "$1" in
    --velk) velk=${2:?}; shift 2 ;;
    --rules) rules=${2:?}; shift 2 ;;
    --pe) pe_dirs+=("${2:?}"); shift 2 ;;
    --elf-dir) elf_dirs+=("${2:?}"); shift 2 ;;
    --no-default-list) use_default=0; shift ;;
    --jobs) jobs=${2:?}; shift 2 ;;
    --report) report=${2:?}; shift 2 ;;
    --results) results=${2:?}; shift 2 ;;
    *) usage ;;
  esac
done
[[ -x "$velk" ]] || { echo "benign_check: no velk program at $velk (build it first)" >&2; exit 2; }
[[ -d "$rules" ]] || { echo "benign_check: no rule directory at $rules" >&2; exit 2; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
[[ -n "$results" ]] || results="$tmp/results"
mkdir -p "$results"
export XDG_CACHE_HOME="$tmp/cache"  # the rule cache of this run only

# has_magic FILE HEX: the file starts with the bytes HEX.
has_magic() { [[ "$(head -c $((${#2} / 2)) "$1" 2>/dev/null | od -An -tx1 | tr -d ' \n')" == "$2" ]]; }

files=()
if [[ $use_default == 1 ]]; then
  for f in "${DEFAULT_FILES[@]}"; do [[ -f "$f" ]] && files+=("$(realpath "$f")"); done
fi
for d in "${elf_dirs[@]}"; do
  while IFS= read -r -d '' f; do has_magic "$f" 7f454c46 && files+=("$(realpath "$f")"); done \
    < <(find -L "$d" -maxdepth 1 -type f -print0 | sort -z)
done
for d in "${pe_dirs[@]}"; do
  while IFS= read -r -d '' f; do has_magic "$f" 4d5a && files+=("$f"); done \
    < <(find -L "$d" -maxdepth 1 -type f \( -iname '*.dll' -o -iname '*.exe' \) -print0 | sort -z)
done
# One analysis per file, however it was named.
mapfile -t files < <(printf '%s\n' "${files[@]}" | awk '!seen[$0]++')
[[ ${#files[@]} -gt 0 ]] || { echo "benign_check: no files to check" >&2; exit 2; }

echo "benign_check: ${#files[@]} files, $jobs at a time" >&2
start=$(date +%s)
# Each file's result document goes to RESULTS/N.json, its status to N.status.
i=0
for f in "${files[@]}"; do printf '%s\0%s\0' "$i" "$f"; i=$((i + 1)); done |
  xargs -0 -n2 -P "$jobs" sh -c '
    timeout '"$PER_FILE_TIMEOUT"' "$0" -q -j -r "$1" "$4" >"$2/$3.json" 2>"$2/$3.err"
    echo $? >"$2/$3.status"
  ' "$(realpath "$velk")" "$(realpath "$rules")" "$results"
printf '%s\n' "${files[@]}" >"$results/files.txt"
printf '%s\n' "${KNOWN_WRONG[@]}" >"$results/known.txt"
echo "benign_check: analysed in $(( $(date +%s) - start )) s" >&2

python3 - "$rules" "$results" "$report" <<'PY'
import json, os, sys
import yaml

rules_dir, results, report_path = sys.argv[1:4]
KEY = "benign-programs"
OSES = {"linux", "windows"}

problems = []
rule_files = set()
expectations = {}
for root, _, names in os.walk(rules_dir):
    for n in sorted(names):
        if not n.endswith(".yml"):
            continue
        path = os.path.join(root, n)
        with open(path, encoding="utf-8") as fh:
            meta = yaml.safe_load(fh)["rule"]["meta"]
        rule_files.add(meta["name"])
        value = meta.get(KEY)
        if not isinstance(value, list) or not all(v in OSES for v in value):
            problems.append(f"{path}: meta {KEY} must be a list of {sorted(OSES)}, is {value!r}")
            continue
        expectations[meta["name"]] = set(value)


files = open(os.path.join(results, "files.txt"), encoding="utf-8").read().splitlines()
oses = {}
matches = {}  # rule -> [(file, [addresses])]
for i, f in enumerate(files):
    status = open(os.path.join(results, f"{i}.status")).read().strip()
    if status != "0":
        err = open(os.path.join(results, f"{i}.err"), errors="replace").read().strip()
        problems.append(f"{f}: velk failed with status {status}: {err[-500:]}")
        continue
    doc = json.load(open(os.path.join(results, f"{i}.json"), encoding="utf-8"))
    oses[f] = doc["meta"]["analysis"]["os"]
    for name, rule in doc["rules"].items():
        if name not in rule_files:
            continue  # a rule made from a subscope of another
        addrs = [m[0].get("value") for m in rule.get("matches", [])][:3]
        matches.setdefault(name, []).append((f, addrs))

analysed = len(oses)
per_os = {o: sum(1 for v in oses.values() if v == o) for o in sorted(set(oses.values()))}
lines = [f"benign corpus: {analysed} files (" + ", ".join(f"{n} {o}" for o, n in per_os.items()) + ")", ""]
lines.append(f"{'files':>5} {'share':>6}  " + "  ".join(f"{o:>7}" for o in per_os) + "  expected on   rule")
for name, hits in sorted(matches.items(), key=lambda kv: (-len(kv[1]), kv[0])):
    counts = {o: sum(1 for f, _ in hits if oses[f] == o) for o in per_os}
    exp = expectations.get(name)
    exp_text = "?" if exp is None else (",".join(sorted(exp)) or "none")
    lines.append(f"{len(hits):>5} {100.0 * len(hits) / analysed:>5.1f}%  "
                 + "  ".join(f"{counts[o]:>7}" for o in per_os) + f"  {exp_text:<12} {name}")
known = {}
for line in open(os.path.join(results, "known.txt"), encoding="utf-8").read().splitlines():
    if line:
        rule, base, why = line.split("|", 2)
        known[(rule, base)] = why
known_seen = []
lines_known = []
wrong = []
for name, hits in sorted(matches.items()):
    exp = expectations.get(name)
    if exp is None:
        continue  # already reported as a problem of its rule file
    for f, addrs in hits:
        # A .NET assembly runs on any system (OS "any"): a match there is wrong only for
        # a rule that no ordinary program has.
        if (not exp) if oses[f] == "any" else oses[f] not in exp:
            where = ", ".join(hex(a) for a in addrs if isinstance(a, int))
            line = f"{name}: {f} ({oses[f]}) at {where or 'file'}"
            base = os.path.basename(f)
            key = next((k for k in known if k[0] == name and (base == k[1] or base.startswith(k[1] + "."))), None)
            why = known.get(key)
            if why:
                known_seen.append(key)
                line += f": {why}"
                lines_known.append(line)
            else:
                wrong.append(line)
lines.append("")
lines.append(f"{len(wrong)} wrong matches" + (":" if wrong else ""))
lines += ["  " + w for w in wrong]
if lines_known:
    lines.append(f"{len(lines_known)} known wrong matches, not yet fixed:")
    lines += ["  " + w for w in lines_known]
analysed_names = {os.path.basename(f) for f in oses}
for (rule, base) in sorted(set(known) - set(known_seen)):
    if any(n == base or n.startswith(base + ".") for n in analysed_names):
        problems.append(f"known wrong match no longer seen, remove it from KNOWN_WRONG: {rule} on {base}")
if problems:
    lines.append("")
    lines += problems
text = "\n".join(lines) + "\n"
sys.stdout.write(text)
if report_path:
    open(report_path, "w", encoding="utf-8").write(text)
sys.exit(1 if wrong or problems else 0)
PY
