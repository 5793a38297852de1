#!/usr/bin/env bash
# Builds the Debian package the way it is released: the programs alone, in Release with
# Debian's hardening flags (the "package" preset of CMakePresets.json, VELK_HARDEN) in
# ./build-package, then cpack -G DEB. With hardening-check (scripts/setup.sh --dev installs
# devscripts) the packaged programs are checked for PIE, stack protector, fortified calls,
# RELRO and immediate binding. Arguments go to the configure step.
#
#   scripts/package.sh [-DCMAKE_CXX_COMPILER_LAUNCHER=ccache ...]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset package "$@" >/dev/null
cmake --build --preset package --parallel "$(nproc)"
cpack --preset package
deb=$(ls -t build-package/velk_*.deb | head -n 1)
echo "package: $deb"
if command -v hardening-check >/dev/null; then
  root=$(mktemp -d)
  trap 'rm -rf "$root"' EXIT
  dpkg -x "$deb" "$root"
  # Control-flow protection (-fcf-protection) is not among the flags Debian 12 builds its
  # packages with, which the package build follows.
  hardening-check --nocfprotection "$root"/usr/bin/*
fi
