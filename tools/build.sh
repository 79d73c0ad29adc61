#!/usr/bin/env bash
# Configures and builds one preset (dev by default).
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-dev}
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" 2>&1 | grep -v '^\[' || true
cmake --build "build/$preset" -- -k 0
