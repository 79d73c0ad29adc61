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
cmake --build build/tsan -j "$jobs" --target locks_test async_lock_test
(cd build/tsan && ctest --output-on-failure -L tsan)
