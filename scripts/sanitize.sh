#!/usr/bin/env bash
# Builds velk with AddressSanitizer and UndefinedBehaviorSanitizer in ./build-asan (no
# benchmarks) and runs the whole test suite under it, fuzz-corpus replays included. Any
# sanitizer report stops the program that made it, so the test fails. Extra arguments go
# to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELK_SANITIZE=ON \
  -DVELK_BENCH=OFF >/dev/null
cmake --build build-asan --parallel "$(nproc)"
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
ctest --test-dir build-asan --output-on-failure -j"$(nproc)" "$@"
