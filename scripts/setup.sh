#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing, benchmarking and packaging velk
# need (dpkg-dev and file for cpack's Debian package, man-db and groff-base to read the
# manual pages in the package test).
# Idempotent: when every package is already present it installs nothing and makes no
# network access.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  clang-14 libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libyaml-dev nlohmann-json3-dev libsimdjson-dev zlib1g-dev
  libprotobuf-dev protobuf-compiler
  libzydis-dev libzycore-dev
  libpcre2-dev libfmt-dev libssl-dev libzip-dev libpugixml-dev libutf8proc-dev
  python3 python3-yaml python3-distributed
  # The viewer's browser tests: a headless browser driven by a script of the JavaScript runtime.
  chromium nodejs
  # The Debian package and its test: cpack's DEB generator, the manual pages.
  dpkg-dev file man-db groff-base
)
# Tools needed only to regenerate fixtures and data files (cross compilers, assemblers,
# reference readers, the zip program that writes encrypted archives). CI never rebuilds
# fixtures, so these are installed on request.
# devscripts brings hardening-check for the package build; zsh lets the package test try the
# zsh completions.
DEV_PACKAGES=(mingw-w64 mingw-w64-common nasm mono-mcs mono-devel mono-utils python3-pefile gcc-multilib g++-multilib zip
              devscripts zsh gcc-aarch64-linux-gnu)

if [[ "${1:-}" == "--dev" ]]; then
  PACKAGES+=("${DEV_PACKAGES[@]}")
fi

missing=()
for p in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

echo "setup: installing ${missing[*]}" >&2
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
