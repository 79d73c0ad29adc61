#!/usr/bin/env bash
# The engine as the real client carries it: GET /engine, the /vendor files
# byte for byte against the build, the engine digest three ways, then headless
# Chromium against the door, and a clean SIGINT shutdown.
#   door_engine_e2e.sh CLIENT ENGINE_DIST NODE
set -u
BIN=$1
DIST=$2
NODE=${3:-node}
MIND=$(cd "$(dirname "$0")/.." && pwd)
HEADER=$MIND/generated/engine_identity.hpp
ROOT=$(mktemp -d)
PID=
trap '[[ -n $PID ]] && kill -9 $PID 2>/dev/null; rm -rf "$ROOT"' EXIT
export XDG_CONFIG_HOME=$ROOT/config
unset XDG_RUNTIME_DIR HEADLESS QUORVEL_BRINDLOW_ISOLATED QUORVEL_DOOR_URL
FAILS=0
check() {  # check NAME EXPECTED ACTUAL
  if [[ "$2" == "$3" ]]; then echo "ok   $1"; else echo "FAIL $1: wanted [$2] got [$3]"; FAILS=$((FAILS + 1)); fi
}
header_value() { sed -n "s/.*$1 = \"\\([^\"]*\\)\";.*/\\1/p" "$HEADER"; }
json_field() { "$NODE" -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"))[process.argv[2]])' "$1" "$2"; }

CI=1 QUORVEL_LOCAL_STORAGE=$(mktemp -d -p "$ROOT") "$BIN" 2>"$ROOT/err" &
PID=$!
for _ in $(seq 150); do grep -q "Brindlow pronto em" "$ROOT/err" && break; sleep 0.1; done
URL=$(grep -o 'http://127.0.0.1:[0-9]*/#k=[0-9a-f]*' "$ROOT/err" | head -1)
if [[ -z $URL ]]; then echo "FAIL no ready line"; cat "$ROOT/err"; exit 1; fi
BASE=${URL%%/#k=*}
KEY=${URL##*#k=}
K=(-H "X-Brindlow-Key: $KEY")
get() { curl -s -o "$ROOT/body" -D "$ROOT/head" -w '%{http_code}' "$@"; }
content_type() { grep -i '^content-type:' "$ROOT/head" | cut -d' ' -f2- | tr -d '\r'; }

# The identity: the generated header's values in the route's order, with this
# device's seed; behind the door like every data route.
check "engine without key" 403 "$(get "$BASE/engine")"
check "engine" 200 "$(get "${K[@]}" "$BASE/engine")"
cp "$ROOT/body" "$ROOT/engine.json"
check "engine members in order" "code,identifier,key,seed" \
  "$("$NODE" -e 'console.log(Object.keys(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"))).join())' "$ROOT/engine.json")"
check "engine code" "$(header_value kCode)" "$(json_field "$ROOT/engine.json" code)"
check "engine identifier" "$(header_value kIdentifier)" "$(json_field "$ROOT/engine.json" identifier)"
check "engine key" "$(header_value kKey)" "$(json_field "$ROOT/engine.json" key)"
SEED=$(json_field "$ROOT/engine.json" seed)
check "engine seed is 32 bytes of hex" 1 "$(grep -cxE '[0-9a-f]{64}' <<<"$SEED")"
get "${K[@]}" "$BASE/engine" >/dev/null
check "the seed is the device's, the same on each call" "$SEED" "$(json_field "$ROOT/body" seed)"
check "engine no-store" 1 "$(grep -ci '^cache-control: no-store' "$ROOT/head")"

# The carried vendor files are the build's, byte for byte.
for f in quorvel.js:text/javascript unit.js:text/javascript artifact.js:text/javascript quorvel.lineage.json:application/json; do
  name=${f%%:*}
  check "GET /vendor/$name" 200 "$(get "$BASE/vendor/$name")"
  check "/vendor/$name type" "${f#*:}; charset=utf-8" "$(content_type)"
  if cmp -s "$ROOT/body" "$DIST/vendor/$name"; then same=yes; else same=no; fi
  check "/vendor/$name is the built file" yes "$same"
  cp "$ROOT/body" "$ROOT/$name"
done
check "the child text is not carried" 404 "$(get "$BASE/vendor/quorvel.child.js")"
SERVED=$(sha512sum "$ROOT/quorvel.js" | cut -d' ' -f1)
check "sha512sum of the served engine = engine_sha512" "$(json_field "$MIND/generated/digests.json" engine_sha512)" "$SERVED"
check "sha512sum of the served engine = the native header" "$(header_value kEngineSha512)" "$SERVED"
check "served lineage names the served engine" "$SERVED" "$(json_field "$ROOT/quorvel.lineage.json" engine_sha512)"
check "served lineage names the built identifier" "$(header_value kIdentifier)" "$(json_field "$ROOT/quorvel.lineage.json" identifier)"

# The page's side: verify, run in a module worker, bear a child, check it.
# Run from the engine's folder: its build's bundle names sources relative to it.
(cd "$MIND" && QUORVEL_DOOR_URL=$URL "$NODE" test/chromium.e2e.mjs) || { echo "FAIL chromium against the door"; FAILS=$((FAILS + 1)); }

kill -INT $PID
for _ in $(seq 30); do kill -0 $PID 2>/dev/null || break; sleep 0.1; done
if kill -0 $PID 2>/dev/null; then check "exit within 3 s of SIGINT" ended running; else
  wait $PID; check "exit status after SIGINT" 0 $?; fi
PID=
check "nothing failed on stderr" 0 "$(grep -ciE 'sanitizer|runtime error' "$ROOT/err")"
[[ $FAILS -eq 0 ]] || { echo "$FAILS check(s) failed"; cat "$ROOT/err"; exit 1; }
echo "all checks passed"
