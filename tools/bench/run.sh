#!/usr/bin/env bash
# Builds an optimised test tree and runs every benchmark, each printing our figures
# beside its reference's in the same run.
set -euo pipefail
cd "$(dirname "$0")/../.."
tools/install-deps.sh
cmake --preset bench >/dev/null
cmake --build build/bench -j "$(nproc)"
for b in tools/bench/*.mjs; do
  echo "== $b"
  node "$b"
done
echo "== creature/mind/tools/guardian-bench.mjs"
node creature/mind/tools/guardian-bench.mjs
echo "== creature/page/test/bench.e2e.mjs"
node creature/page/test/bench.e2e.mjs build/bench/creature/shell/quorvel-brindlow-client build/bench/creature/mind/dist
