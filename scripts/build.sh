#!/usr/bin/env bash
# Sets up the machine (scripts/setup.sh), then configures and builds velk (Release) in
# ./build: everything (programs, tests, benchmarks, fuzz replays), or with --programs only
# the programs a user runs. Other arguments go to the CMake configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
target=()
args=()
for a in "$@"; do
  if [[ "$a" == "--programs" ]]; then target=(--target programs); else args+=("$a"); fi
done
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release "${args[@]}" >/dev/null
cmake --build build --parallel "$(nproc)" "${target[@]}"
