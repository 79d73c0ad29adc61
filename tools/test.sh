#!/usr/bin/env bash
# Installs what is missing, builds with ASan+UBSan and runs every test; runs
# the window, companion and desktop end-to-end tests again on the optimised
# build users run; the lock tests once more under ThreadSanitizer and each fuzz
# harness under libFuzzer. Prints the wall time of each stage and the slowest
# tests at the end, also when a stage fails.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/ci-stages.sh
jobs=$(nproc)
# ctest's slots are half processors: a test holds two unless it mostly waits
# (its PROCESSORS, cmake/QuorvelTargets.cmake).
slots=$((2 * jobs))

stage install tools/install-deps.sh

build_ci() {
  cmake --preset ci >/dev/null
  cmake --build build/ci -j "$jobs"
}
stage build-ci build_ci

# The optimised test build: only the programs its tests run.
build_opt() {
  cmake --preset bench >/dev/null
  cmake --build build/bench -j "$jobs" --target desktop_e2e_programs
}

# Tests labelled tsan (or fuzz) are named after their executables.
build_labelled() {
  local preset=$1 label=$2 targets
  cmake --preset "$preset" >/dev/null
  mapfile -t targets < <(cd "build/$preset" && ctest -N -L "$label" | sed -n 's/^ *Test *#[0-9]*: //p')
  cmake --build "build/$preset" -j "$jobs" --target "${targets[@]}"
}
build_tsan() { build_labelled tsan tsan; }
build_fuzz() { build_labelled fuzz fuzz; }

# The later builds compile while the sanitizer tests mostly wait.
stages_beside build-opt:build_opt build-tsan:build_tsan build-fuzz:build_fuzz
ctest_stage test-ci build/ci --output-on-failure -j "$slots" --timeout 900
stages_beside_wait

ctest_stage test-opt build/bench --output-on-failure -j "$slots" --timeout 900 -L 'window|companion|desktop' -L e2e
ctest_stage test-tsan build/tsan --output-on-failure -L tsan
# Each fuzz harness for a short bounded run under libFuzzer (QUORVEL_FUZZ_STRESS=1:
# ten minutes each). The ordinary build above already replayed their corpora.
ctest_stage test-fuzz build/fuzz --output-on-failure -L fuzz -j "$slots"

stages_report
