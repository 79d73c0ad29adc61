#!/bin/bash
# The scripted life gives the same digest on two Node runs and in another time
# zone; the committed digest is checked while the units are the ones it was
# recorded with (any change of a unit changes what the creature lives).
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
dist=$(mktemp -d)
trap 'rm -rf "$dist"' EXIT
node tools/build.mjs --out "$dist" >/dev/null
a=$(node tools/live.mjs --dist "$dist" --quiet | tail -1)
b=$(node tools/live.mjs --dist "$dist" --quiet | tail -1)
c=$(TZ=America/Sao_Paulo node tools/live.mjs --dist "$dist" --quiet | tail -1)
echo "node $a / $b, America/Sao_Paulo $c"
[ "$a" = "$b" ] && [ "$a" = "$c" ] || { echo "FAIL the runs differ"; exit 1; }
units=$(cat units/*.qvl tools/life_script.mjs | sha256sum | cut -d' ' -f1)
if [ "${1:-}" = "--record" ]; then
  printf '{\n  "units": "%s",\n  "node": "%s",\n  "chromium": "%s"\n}\n' "$units" "$a" "${2:?the Chromium digest}" > generated/live_digests.json
  exit 0
fi
held_units=$(python3 -c "import json; print(json.load(open('generated/live_digests.json'))['units'])")
held=$(python3 -c "import json; print(json.load(open('generated/live_digests.json'))['node'])")
if [ "$held_units" = "$units" ]; then
  [ "$held" = "$a" ] || { echo "FAIL the digest differs from the committed one $held"; exit 1; }
  echo "ok matches the committed digest"
else
  echo "note: the units changed since the committed digest; only the runs were compared"
fi
