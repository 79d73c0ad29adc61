#!/usr/bin/env bash
# Builds a Release tree and runs every benchmark, each printing our figures
# beside its reference's in the same run.
set -euo pipefail
cd "$(dirname "$0")/../.."
tools/install-deps.sh
cmake --preset release >/dev/null
cmake --build build/release -j "$(nproc)"
for b in tools/bench/*.mjs; do
  echo "== $b"
  node "$b"
done
