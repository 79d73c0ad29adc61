#!/usr/bin/env bash
# Builds the engine into a scratch folder and runs the WebKitGTK check under Xvfb
# (not exec: the folder is removed on exit).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
node "$here/tools/build.mjs" --out "$out" --check >/dev/null
bash "$here/../../tools/xsession/xvfb-free.sh" /usr/bin/python3 "$here/test/webkit_capabilities.py" "$out"
