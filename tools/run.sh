#!/usr/bin/env bash
# Installs what is missing, builds both programs (development build), starts the
# local service unless one already runs for this checkout, then the runtime
# pointed at it and the creature client as the runtime starts an installed copy
# (detached, in its own folder, this environment passed on), on this desktop.
# Ctrl+C, or "sair" in the runtime's tray, ends what this run started.
#   tools/run.sh [--build-dir DIR] [--no-build] [--service-dir DIR] [--address 127.x.y.z] [-- RUNTIME ARGS...]
# --no-build runs the programs of the build tree as they are, installing nothing.
# The service's folder is .local-service in the checkout unless named; the
# programs keep their data in their usual folders (QUORVEL_LOCAL_STORAGE and the
# XDG folders of this environment name others).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=$ROOT/build/dev
SERVICE_DIR=$ROOT/.local-service
ADDRESS=()
BUILDING=1
while (($#)); do
  case $1 in
    --build-dir) BUILD=$(realpath -m "$2"); shift 2 ;;
    --no-build) BUILDING=0; shift ;;
    --service-dir) SERVICE_DIR=$(realpath -m "$2"); shift 2 ;;
    --address) ADDRESS=(--address "$2"); shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
say() { echo "run.sh: $*"; }

if ((BUILDING)); then
  tools/install-deps.sh
  [[ -f $BUILD/build.ninja ]] || cmake --preset dev >/dev/null
  cmake --build "$BUILD" -j "$(nproc)" --target quorvel-runtime quorvel-brindlow-client quorvel-wt-server
fi
RUNTIME=$BUILD/runtime/shell/quorvel-runtime
CLIENT=$BUILD/creature/shell/quorvel-brindlow-client
RELAY=$BUILD/tools/wt-server/quorvel-wt-server
REALTIME=()
[[ -x $RELAY ]] && REALTIME=(--realtime "$RELAY")

STARTED=()
end_started() {
  trap - INT TERM EXIT
  local i
  for ((i=${#STARTED[@]}-1; i>=0; i--)); do kill "${STARTED[i]}" 2>/dev/null || true; done
  for p in "${STARTED[@]}"; do
    for _ in $(seq 300); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
  done
}
trap end_started EXIT
trap 'exit 130' INT TERM

# A service of this checkout runs when its folder names a live process running service.mjs.
service_pid() {
  local pid
  pid=$(sed -n 's/.*"pid":\([0-9]*\).*/\1/p' "$SERVICE_DIR/running.json" 2>/dev/null) || return 1
  [[ -n $pid ]] && { tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null | grep -q "tools/local-service/service.mjs" && echo "$pid"
}
if pid=$(service_pid); then
  say "the local service of this checkout already runs (process $pid)"
else
  node tools/local-service/service.mjs --dir "$SERVICE_DIR" "${ADDRESS[@]}" "${REALTIME[@]}" </dev/null &
  STARTED+=($!)
  until pid=$(service_pid) && [[ $pid == "${STARTED[0]}" ]]; do
    kill -0 "${STARTED[0]}" 2>/dev/null || { say "the local service did not start"; exit 1; }
    sleep 0.1
  done
fi
say "sign-up codes are printed by the local service and kept in $SERVICE_DIR/codes.txt"
while IFS='=' read -r key value; do export "$key=$value"; done <"$SERVICE_DIR/programs.env"

# As the runtime asks the task list: a client of this user on this session's runtime folder.
client_running() {
  local exe p
  for p in /proc/[0-9]*; do
    [[ -O $p ]] || continue
    exe=$(readlink "$p/exe" 2>/dev/null) || continue
    [[ ${exe%" (deleted)"} == */quorvel-brindlow-client ]] || continue
    if { tr '\0' '\n' <"$p/environ"; } 2>/dev/null | grep -qxF "XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-}"; then return 0; fi
  done
  return 1
}

"$RUNTIME" "$@" &
RUNTIME_PID=$!
STARTED+=("$RUNTIME_PID")
if client_running; then
  say "the creature client already runs"
else
  (cd "$(dirname "$CLIENT")" && exec setsid "$CLIENT" </dev/null >/dev/null 2>&1) &
  STARTED+=($!)
fi
say "the runtime is process $RUNTIME_PID; Ctrl+C or \"sair\" in its tray ends this run"
# A second run's runtime hands over to the first one and ends at once; what this run started ends with it.
wait "$RUNTIME_PID" || true
