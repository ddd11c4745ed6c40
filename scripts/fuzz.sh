#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/, clang with ASan + UBSan) and runs each for SECONDS
# (default 60), one after the other, from the seed corpus plus what earlier runs found
# (build-fuzz/corpus/). Prints each target's executions; a crash stops with its input kept in
# build-fuzz/crashes/ and a non-zero exit.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
# QV_FUZZ_RUNS=N runs N inputs per target instead, and QV_FUZZ_SEED a fixed seed: the same
# verdict on every machine, however fast (scripts/test.sh uses both).
if [[ -n "${QV_FUZZ_RUNS:-}" ]]; then
  budget=(-runs="$QV_FUZZ_RUNS")
else
  budget=(-max_total_time="$seconds")
fi
jobs=$(nproc 2>/dev/null || echo 2)

scripts/setup-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --parallel "$jobs"

corpus=build-fuzz/corpus
crashes=build-fuzz/crashes
mkdir -p "$corpus" "$crashes"
python3 fuzz/make_corpus.py "$corpus"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

status=0
# Every target fuzz/CMakeLists.txt builds (QV_FUZZ_TARGETS), or the ones named in QV_FUZZ_ONLY.
targets=${QV_FUZZ_ONLY:-$(sed -n '/^set(QV_FUZZ_TARGETS/,/)/p' fuzz/CMakeLists.txt |
                         sed 's/set(QV_FUZZ_TARGETS//; s/)//')}
for target in $targets; do
  log=build-fuzz/fuzz_$target.log
  mkdir -p "$corpus/$target" # a target without seeds starts from nothing
  if build-fuzz/bin/fuzz_$target "${budget[@]}" -seed="${QV_FUZZ_SEED:-0}" -timeout=30 \
       -rss_limit_mb=2048 \
       -max_len=65536 -print_final_stats=1 -artifact_prefix="$crashes/${target}-" \
       "$corpus/$target" > "$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz $target: ${runs:-?} executions, no finding"
  else
    echo "fuzz $target: FINDING (see $log and $crashes/)"
    tail -n 40 "$log"
    status=1
  fi
done
exit $status
