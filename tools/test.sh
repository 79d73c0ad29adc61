#!/usr/bin/env bash
# Installs what is missing, builds with ASan+UBSan and runs every test; the lock
# tests run once more under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
jobs=$(nproc)

cmake --preset ci >/dev/null
cmake --build build/ci -j "$jobs"
(cd build/ci && ctest --output-on-failure -j "$jobs" --timeout 900)

cmake --preset tsan >/dev/null
# Tests labelled tsan are named after their executables.
mapfile -t tsan_targets < <(cd build/tsan && ctest -N -L tsan | sed -n 's/^ *Test *#[0-9]*: //p')
cmake --build build/tsan -j "$jobs" --target "${tsan_targets[@]}"
(cd build/tsan && ctest --output-on-failure -L tsan)

# Each fuzz harness for a short bounded run under libFuzzer (QUORVEL_FUZZ_STRESS=1:
# ten minutes each). The ordinary build above already replayed their corpora.
cmake --preset fuzz >/dev/null
mapfile -t fuzz_targets < <(cd build/fuzz && ctest -N -L fuzz | sed -n 's/^ *Test *#[0-9]*: //p')
cmake --build build/fuzz -j "$jobs" --target "${fuzz_targets[@]}"
(cd build/fuzz && ctest --output-on-failure -L fuzz -j "$jobs")
