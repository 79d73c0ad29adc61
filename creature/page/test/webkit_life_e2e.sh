#!/usr/bin/env bash
# The creature page in WebKitGTK under Xvfb, through the real client's door,
# with a core borne in Node and stored with PUT /core.
#   webkit_life_e2e.sh CLIENT ENGINE_DIST NODE
set -u
BIN=$1
DIST=$2
NODE=${3:-node}
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(mktemp -d)
PID=
trap '[[ -n $PID ]] && kill $PID 2>/dev/null; rm -rf "$ROOT"' EXIT
export XDG_CONFIG_HOME=$ROOT/config
unset XDG_RUNTIME_DIR HEADLESS QUORVEL_BRINDLOW_ISOLATED
CI=1 QUORVEL_LOCAL_STORAGE=$ROOT/store "$BIN" 2>"$ROOT/err" &
PID=$!
for _ in $(seq 150); do grep -q "Brindlow pronto em" "$ROOT/err" && break; sleep 0.1; done
URL=$(grep -o 'http://127.0.0.1:[0-9]*/#k=[0-9a-f]*' "$ROOT/err" | head -1)
[[ -n $URL ]] || { echo "FAIL no ready line"; cat "$ROOT/err"; exit 1; }
"$NODE" "$HERE/node-core.mjs" "$URL" "$DIST" "$ROOT" >/dev/null || { echo "FAIL bearing the core"; exit 1; }
# A runtime folder of its own: without one the sound library WebKit loads makes
# a "pulse-*" folder in the temporary folder and leaves it there.
mkdir -m 700 "$ROOT/run"
XDG_RUNTIME_DIR=$ROOT/run bash "$HERE/../../../tools/xsession/xvfb-free.sh" /usr/bin/python3 "$HERE/webkit_life.py" "$URL" |
  grep -E '^(ok|FAIL) '
STATUS=${PIPESTATUS[0]}
kill -INT $PID; wait $PID 2>/dev/null; PID=
exit "$STATUS"
