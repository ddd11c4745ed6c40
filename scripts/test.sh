#!/usr/bin/env bash
# Installs what is missing, builds, runs the whole suite (the crash-safety test included), runs it
# again under AddressSanitizer + UndefinedBehaviorSanitizer, runs every fuzz target briefly, and
# tests the Windows build under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

scripts/setup-deps.sh
scripts/build.sh
ctest --preset release --parallel "$jobs"

echo "== Same suite under AddressSanitizer + UndefinedBehaviorSanitizer =="
# Given to the sanitized programs only: the Windows tests below run Wine, which needs none of them.
sanitizers=(ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
            UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
cmake --preset asan >/dev/null
cmake --build --preset asan --parallel "$jobs"
env "${sanitizers[@]}" ctest --preset asan --parallel "$jobs"

echo "== Every fuzz target, 20000 inputs from a fixed seed (scripts/fuzz.sh SECONDS runs longer) =="
env "${sanitizers[@]}" QV_FUZZ_RUNS=20000 QV_FUZZ_SEED=1 scripts/fuzz.sh

echo "== The Windows build: cross-built, tested under Wine =="
scripts/test-windows.sh
echo "All tests passed."
