#!/usr/bin/env bash
# Installs what is missing, builds and runs the runtime.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake --preset dev >/dev/null
cmake --build build/dev -j "$(nproc)" --target quorvel-runtime
exec build/dev/runtime/shell/quorvel-runtime "$@"
