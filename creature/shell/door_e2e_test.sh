#!/usr/bin/env bash
# Curl through the door of the real program: every route's answers, the door
# check, body limits, ranges, the ready line, and shutdown on SIGINT.
set -u
BIN=$1
ROOT=$(mktemp -d)
trap 'kill -9 $PID $PID2 2>/dev/null; rm -rf "$ROOT"' EXIT
export XDG_CONFIG_HOME=$ROOT/config
unset XDG_RUNTIME_DIR HEADLESS QUORVEL_BRINDLOW_ISOLATED
PY=/usr/bin/python3
PID=; PID2=
FAILS=0
check() {  # check NAME EXPECTED ACTUAL
  if [[ "$2" == "$3" ]]; then echo "ok   $1"; else echo "FAIL $1: wanted [$2] got [$3]"; FAILS=$((FAILS + 1)); fi
}

start() {  # start ERRFILE: runs the client headless in the background, sets PID and URL
  CI=1 QUORVEL_LOCAL_STORAGE=$ROOT/store "$BIN" 2>"$1" &
  PID=$!
  for _ in $(seq 100); do grep -q "Brindlow pronto em" "$1" && break; sleep 0.1; done
  URL=$(grep -o 'http://127.0.0.1:[0-9]*/#k=[0-9a-f]*' "$1" | head -1)
}

start "$ROOT/err"
check "ready line form" 1 "$(grep -cE '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Brindlow pronto em http://127\.0\.0\.1:[0-9]+/#k=[0-9a-f]{64}$' "$ROOT/err")"
ADDR=${URL#http://}; ADDR=${ADDR%%/*}
KEY=${URL##*#k=}
BASE=http://$ADDR
LOG=$ROOT/store/data/brindlow/machine/brindlow.log
check "log line without key" "Brindlow pronto em $BASE/" "$(tail -1 "$LOG" | cut -d' ' -f3-)"
check "log never holds the key" 0 "$(grep -c "$KEY" "$LOG")"

code() { curl -s -o "$ROOT/body" -D "$ROOT/head" -w '%{http_code}' "$@"; }
K=(-H "X-Brindlow-Key: $KEY")

check "health keyless" 200 "$(code "$BASE/health")"
check "health body" UP "$($PY -c "import json;print(json.load(open('$ROOT/body'))['status'])")"
check "page keyless" 200 "$(code "$BASE/")"
check "ground without key" 403 "$(code "$BASE/ground")"
check "forbidden text" "forbidden" "$(cat "$ROOT/body")"
# The last character changed, never left as it was (a key may end in "0").
if [[ ${KEY: -1} == 0 ]]; then WRONG="${KEY%?}1"; else WRONG="${KEY%?}0"; fi
check "ground wrong key" 403 "$(code -H "X-Brindlow-Key: $WRONG" "$BASE/ground")"
check "ground foreign origin" 403 "$(code "${K[@]}" -H "Origin: http://evil.example" "$BASE/ground")"
check "ground other host" 403 "$(code "${K[@]}" -H "Host: localhost" "$BASE/ground")"
check "ground" 200 "$(code "${K[@]}" -H "Origin: $BASE" "$BASE/ground")"
check "ground shape" "core=None memory=None" "$($PY -c "import json;g=json.load(open('$ROOT/body'));print('core=%s memory=%s'%(g['core'],g['memory']))")"
GROUND=$ROOT/store/data/brindlow/machine/ground.json
check "ground.json uuid4 and time" "4 UTC" "$($PY -c "import json,uuid,datetime;r=json.load(open('$GROUND'));print(uuid.UUID(r['id']).version, datetime.datetime.fromisoformat(r['created_at'].replace('Z','+00:00')).tzinfo)")"
check "no-store" 1 "$(grep -ci '^cache-control: no-store' "$ROOT/head")"

MEM='{"schema":"quorvel.brindlow.memory.v1","identity":"life-1"}'
check "put memory" 204 "$(code "${K[@]}" -X PUT --data-binary "$MEM" "$BASE/memory")"
check "put memory refused" 422 "$(code "${K[@]}" -X PUT --data-binary '{"schema":"x"}' "$BASE/memory")"
check "refusal text" "not a Brindlow memory" "$(cat "$ROOT/body")"
head -c 16777217 /dev/zero | tr '\0' ' ' >"$ROOT/big"
check "put memory 16 MiB + 1" 413 "$(code "${K[@]}" -X PUT --data-binary "@$ROOT/big" "$BASE/memory")"
check "put memory chunked over limit" 413 "$(code "${K[@]}" -X PUT -H "Transfer-Encoding: chunked" --data-binary "@$ROOT/big" "$BASE/memory")"
check "post residence 16 MiB + 1" 413 "$(code "${K[@]}" --data-binary "@$ROOT/big" "$BASE/residence")"
check "put core refused" 422 "$(code "${K[@]}" -X PUT --data-binary '{}' "$BASE/core")"
check "put kept" 204 "$(code "${K[@]}" -X PUT --data-binary "$MEM" "$BASE/kept")"
check "engine" 200 "$(code "${K[@]}" "$BASE/engine")"
check "engine members" "code identifier key seed" "$($PY -c "import json;print(*json.load(open('$ROOT/body')))")"

check "database empty" '{"revision":"","records":[],"write_mode":"changes"}' "$(curl -s "${K[@]}" "$BASE/database/scope")"
check "database put" 200 "$(code "${K[@]}" -X PUT --data-binary '{"revision":"","records":[["quorvel.storage.v2:a","v"]]}' "$BASE/database/scope")"
REV=$($PY -c "import json;print(json.load(open('$ROOT/body'))['revision'])")
check "revision is sha256 of head.json" "$REV" "$(sha256sum "$ROOT/store/data/brindlow/machine/database/scope.parts/head.json" | cut -c1-64)"
check "database stale" 409 "$(code "${K[@]}" -X PUT --data-binary '{"revision":"","records":[]}' "$BASE/database/scope")"
check "database bad id" 422 "$(code "${K[@]}" "$BASE/database/a.b")"
check "database escape" 422 "$(code "${K[@]}" "$BASE/database/%2e%2e")"
check "residence" 503 "$(code "${K[@]}" --data-binary '{"operation":"list"}' "$BASE/residence")"
check "residence text" "BRINDLOW_RUNTIME_UNAVAILABLE:runtime_closed" "$(cat "$ROOT/body")"
check "residence empty" "BRINDLOW_TRANSPORT_LIMIT" "$(curl -s "${K[@]}" -X POST -H 'Content-Length: 0' "$BASE/residence")"

check "405" 405 "$(code -X DELETE "$BASE/ground")"
check "405 allow" "GET, HEAD" "$(grep -i '^allow:' "$ROOT/head" | cut -d' ' -f2- | tr -d '\r')"
check "405 allow put" "GET, HEAD, PUT" "$(curl -s -D - -o /dev/null -X POST "$BASE/memory" | grep -i '^allow:' | cut -d' ' -f2- | tr -d '\r')"

SOUND=$BASE/sound/ready.mp3
SIZE=$(curl -s "$SOUND" | wc -c)
check "range 0-99" 206 "$(code -r 0-99 "$SOUND")"
check "range 0-99 bytes" 100 "$(wc -c <"$ROOT/body")"
check "range -100" 206 "$(code -r -100 "$SOUND")"
check "range -100 content-range" "bytes $((SIZE - 100))-$((SIZE - 1))/$SIZE" "$(grep -i '^content-range:' "$ROOT/head" | cut -d' ' -f2- | tr -d '\r')"
check "range unsatisfiable" 416 "$(code -r "$SIZE-" "$SOUND")"
check "416 content-range" "bytes */$SIZE" "$(grep -i '^content-range:' "$ROOT/head" | cut -d' ' -f2- | tr -d '\r')"
check "multi range whole" 200 "$(code -r 0-1,4-5 "$SOUND")"
check "head health" 200 "$(curl -s -I -o /dev/null -w '%{http_code}' "$BASE/health")"
check "sound type" "audio/mpeg" "$(curl -s -o /dev/null -w '%{content_type}' "$SOUND")"
# Creature units are carried only once the mind's units exist.
if [[ -d "$(dirname "$0")/../mind/units" ]]; then
  check "qvl type" "text/plain; charset=utf-8" "$(curl -s -o /dev/null -w '%{content_type}' "$BASE/creature/life.qvl")"
fi
check "unclean path" 404 "$(code --path-as-is "$BASE/a/../index.html")"

# A headless browser opens the printed address and shows the creature's page.
if command -v chromium >/dev/null; then
  # A runtime folder of its own: without one its sound service's library makes a
  # "pulse-*" folder in the temporary folder and leaves it there.
  mkdir -m 700 "$ROOT/chrome-run"
  DOM=$(XDG_RUNTIME_DIR=$ROOT/chrome-run timeout 60 chromium --headless --no-sandbox --disable-gpu --user-data-dir="$ROOT/chrome" \
        --virtual-time-budget=5000 --dump-dom "$URL" 2>/dev/null)
  check "chromium opens the creature page" 1 "$(grep -c '<canvas id="creature"' <<<"$DOM")"
fi

# A second copy on the same home is refused at once, in the log as well.
CI=1 QUORVEL_LOCAL_STORAGE=$ROOT/store timeout 30 "$BIN" 2>"$ROOT/err-held"
check "second copy on one home exits 1" 1 "$?"
check "second copy says why" 1 "$(grep -c 'o Brindlow nao abriu: another Brindlow process is using this home' "$ROOT/err-held")"
check "second copy logged" 1 "$(grep -c 'o Brindlow nao abriu: another Brindlow process is using this home' "$LOG")"
check "first copy still answers" 200 "$(code "$BASE/health")"

# A second headless copy on its own home runs beside the first on its own port and key.
PID1=$PID; URL1=$URL
CI=1 QUORVEL_LOCAL_STORAGE=$ROOT/store2 "$BIN" 2>"$ROOT/err2" &
PID2=$!
for _ in $(seq 100); do grep -q "Brindlow pronto em" "$ROOT/err2" && break; sleep 0.1; done
PID=$PID1
URL2=$(grep -o 'http://127.0.0.1:[0-9]*/#k=[0-9a-f]*' "$ROOT/err2" | head -1)
check "second copy differs" 1 "$([[ -n "$URL2" && "$URL2" != "$URL1" ]] && echo 1 || echo 0)"
kill -INT "$PID2"; wait "$PID2" 2>/dev/null

# An idle keep-alive connection does not hold up the end.
exec 3<>"/dev/tcp/127.0.0.1/${ADDR##*:}"
T0=$(date +%s%N)
kill -INT "$PID"
wait "$PID"
STATUS=$?
T1=$(date +%s%N)
exec 3>&-
check "exit status on SIGINT" 0 "$STATUS"
check "exit within 3 s" 1 "$(( (T1 - T0) < 3000000000 ? 1 : 0 ))"

# The order of a durable write, seen by strace: file fsync, rename, folder fsync.
if command -v strace >/dev/null; then
  CI=1 QUORVEL_LOCAL_STORAGE=$ROOT/store strace -f -qq -e trace=openat,fsync,rename -o "$ROOT/trace" "$BIN" 2>"$ROOT/err4" &
  PID=$!
  for _ in $(seq 200); do grep -q "Brindlow pronto em" "$ROOT/err4" && break; sleep 0.1; done
  URL4=$(grep -o 'http://127.0.0.1:[0-9]*/#k=[0-9a-f]*' "$ROOT/err4" | head -1)
  B4=${URL4%%/#k=*}; K4=${URL4##*#k=}
  curl -s -o /dev/null -X PUT -H "X-Brindlow-Key: $K4" --data-binary "$MEM" "$B4/memory"
  # strace passes no signal on: interrupt the client itself.
  kill -INT "$(pgrep -P "$PID" | head -1)"; wait "$PID"
  ORDER=$($PY - "$ROOT/trace" <<'PYEOF'
import re, sys
lines = open(sys.argv[1]).read().splitlines()
fds, steps = {}, []
for l in lines:
    m = re.search(r'openat\(AT_FDCWD, "([^"]+)".*\) = (\d+)', l)
    if m: fds[m.group(2)] = m.group(1)
    m = re.search(r'fsync\((\d+)\)', l)
    if m and m.group(1) in fds:
        p = fds[m.group(1)]
        if '/being/.writing-' in p: steps.append('fsync file')
        elif p.endswith('/being'): steps.append('fsync folder')
    if re.search(r'rename\(".*/being/\.writing-[0-9a-f]{16}", ".*/being/memory.json"\)', l): steps.append('rename')
print(' -> '.join(steps[-3:]))
PYEOF
)
  check "strace write order" "fsync file -> rename -> fsync folder" "$ORDER"
fi

"$BIN" --headless=maybe 2>/dev/null; check "malformed switch" 2 "$?"
"$BIN" -h 2>/dev/null; check "help" 0 "$?"
env -u CI -u HEADLESS -u DISPLAY -u WAYLAND_DISPLAY QUORVEL_LOCAL_STORAGE=$ROOT/store "$BIN" 2>"$ROOT/err3"
check "window mode without a display" 1 "$?"
check "window failure logged" 1 "$(grep -c 'o Brindlow nao abriu: cannot open the display' "$LOG")"

echo "failures: $FAILS"
[[ $FAILS -eq 0 ]]
