#!/usr/bin/env bash
# The Debian package of a build, as a user gets it: cpack makes it from the build as it is
# (nothing is compiled again), dpkg -x unpacks it into a scratch root, and the unpacked
# programs run from there with their own rules and signatures. Checks that
#   - dpkg-shlibdeps filled in the dependencies, and the package holds the programs, the
#     rules and signatures under share/velk, a manual page and completions per program;
#   - the unpacked velk prints what the build tree's velk prints, on a sample and on the
#     features velk-freeze saved of it;
#   - it keeps its rule cache in the user's cache directory and writes nothing under /usr;
#   - man -l sets every page without a warning, and the page shows every option --help lists;
#   - the bash completion offers options and choices.
#
#   packaging/test_package.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
BUILD=$(cd "$1" && pwd)
SRC=$(cd "$2" && pwd)
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
export LC_ALL=C

# --- the package
cpack --config "$BUILD/CPackConfig.cmake" -G DEB -B "$TMP/pkg" >"$TMP/cpack.log" 2>&1 || {
  cat "$TMP/cpack.log" >&2
  fail "cpack failed"
}
debs=("$TMP"/pkg/velk_*.deb)
[[ ${#debs[@]} == 1 && -f "${debs[0]}" ]] || fail "expected one velk_*.deb in $TMP/pkg"
DEB=${debs[0]}
[[ $(dpkg-deb -f "$DEB" Package) == velk ]] || fail "package name"
depends=$(dpkg-deb -f "$DEB" Depends)
for lib in libc6 libstdc++6 libyaml-0-2 libpcre2-8-0 zlib1g; do
  [[ ", $depends," == *", $lib "* || ", $depends," == *", $lib,"* ]] || fail "Depends lacks $lib: $depends"
done

dpkg -x "$DEB" "$TMP/root"
USR=$TMP/root/usr
for f in share/velk/rules share/velk/sigs share/doc/velk/copyright share/doc/velk/NOTICE; do
  [[ -e "$USR/$f" ]] || fail "the package lacks /usr/$f"
done
[[ ! -e "$USR/share/velk/cache" ]] || fail "the package holds a cache directory under /usr"
programs=()
for p in "$USR"/bin/*; do programs+=("$(basename "$p")"); done
[[ " ${programs[*]} " == *" velk "* && " ${programs[*]} " == *" velk-freeze "* ]] || fail "programs: ${programs[*]}"
for p in "${programs[@]}"; do
  for f in "share/man/man1/$p.1.gz" "share/bash-completion/completions/$p" "share/zsh/vendor-completions/_$p"; do
    [[ -f "$USR/$f" ]] || fail "$p has no /usr/$f"
  done
done

# --- the unpacked programs against the build tree's
cd "$SRC"
SAMPLE=tests/data/samples/tcp_client64.exe
mkdir -p "$TMP/home"
touch "$TMP/before-runs"
sleep 1  # file times of the runs' writes are later than the stamp
installed() { env -u XDG_CACHE_HOME HOME="$TMP/home" "$USR/bin/$1" "${@:2}"; }
built() { env XDG_CACHE_HOME="$TMP/build-cache" "$BUILD/$1" "${@:2}"; }

# The reports differ in their time stamp and in where the rules lie, nothing else.
same_report() {  # same_report BUILT INSTALLED
  grep -qE "^rules +$USR/share/velk/rules$" "$2" || fail "$2 does not name the package's rules"
  diff -u <(sed -E '/^(timestamp|rules) /d' "$1") <(sed -E '/^(timestamp|rules) /d' "$2") >&2
}
built velk -vv "$SAMPLE" >"$TMP/built.txt"
installed velk -vv "$SAMPLE" >"$TMP/installed.txt"
same_report "$TMP/built.txt" "$TMP/installed.txt" || fail "the installed velk -vv differs from the build tree's"
grep -q "create TCP socket" "$TMP/installed.txt" || fail "no capability found with the embedded rules"
cache_files=("$TMP"/home/.cache/velk/velk-*.cache)
[[ -f "${cache_files[0]}" ]] || fail "no rule cache in ~/.cache/velk"
# The second run reads the cache and prints the same.
installed velk -vv "$SAMPLE" >"$TMP/installed2.txt"
same_report "$TMP/installed.txt" "$TMP/installed2.txt" || fail "the run from the rule cache differs"

installed velk-freeze "$SAMPLE" "$TMP/sample.frz"
built velk -v "$TMP/sample.frz" >"$TMP/built-frz.txt"
installed velk -v "$TMP/sample.frz" >"$TMP/installed-frz.txt"
same_report "$TMP/built-frz.txt" "$TMP/installed-frz.txt" || fail "velk on the frozen features differs"

written=$(find "$TMP/root" -newer "$TMP/before-runs")
[[ -z "$written" ]] || fail "the runs wrote under the package's root: $written"

# --- manual pages
for p in "${programs[@]}"; do
  page=$USR/share/man/man1/$p.1.gz
  MANWIDTH=100 man --warnings -l "$page" >"$TMP/$p.man" 2>"$TMP/$p.warnings" || fail "man -l $p.1.gz"
  [[ ! -s "$TMP/$p.warnings" ]] || fail "man warns on $p.1: $(cat "$TMP/$p.warnings")"
  "$USR/bin/$p" --help >"$TMP/$p.help"
  # Every option named in --help (usage, option list, epilog) is in the page.
  options=$(grep -oE -- '(^|[][ ,])--?[a-zA-Z][-a-zA-Z]*' "$TMP/$p.help" | sed -E 's/^[][ ,]//' | sort -u)
  [[ -n "$options" ]] || fail "no options found in $p --help"
  for o in $options; do
    grep -qE -- "(^|[^-a-zA-Z])$o([^-a-zA-Z]|$)" "$TMP/$p.man" || fail "$p.1 does not show $o"
  done
done
grep -q "^EXIT STATUS" "$TMP/velk.man" && grep -q "VELK_SAMPLES_DIR" "$TMP/velk.man" ||
  fail "velk.1 lacks its exit statuses or environment"

# --- completions
for p in "${programs[@]}"; do bash -n "$USR/share/bash-completion/completions/$p" || fail "bash completion of $p"; done
if command -v zsh >/dev/null; then
  for p in "${programs[@]}"; do zsh -n "$USR/share/zsh/vendor-completions/_$p" || fail "zsh completion of $p"; done
fi
complete_words() {  # complete_words PROGRAM WORD... : what the completion offers for the last word
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); "_${1//-/_}"; echo " ${COMPREPLY[*]} "' \
    - "$USR/share/bash-completion/completions/$1" "$@"
}
[[ $(complete_words velk --for) == " --format " ]] || fail "bash: --for"
[[ $(complete_words velk -f "") == *" sc64 "*" binexport2 "* ]] || fail "bash: -f choices"
[[ $(complete_words velk --format = c) == " cape " ]] || fail "bash: --format=c"
[[ $(complete_words velk-freeze -b dr) == " drakvuf " ]] || fail "bash: velk-freeze -b"
echo "package ok: $(basename "$DEB")"
