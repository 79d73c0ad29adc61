#!/usr/bin/env bash
# A private desktop session for window tests: Xvfb on a free display, a
# private session bus, openbox with a 40 px bottom margin, an optional
# compositor, the screen saver off. Runs COMMAND inside it and ends
# everything it started, by PID.
#   window-session.sh [--compositor | --picom] [--size WxH] [--no-glx] -- COMMAND ARGS...
# --no-glx: the X server offers no GLX, so no GL context opens on it.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
COMPOSITOR=0
SIZE=1920x1080
XVFB_EXTRA=()
while (($#)); do
  case $1 in
    --compositor) COMPOSITOR=1; shift ;;
    --picom) COMPOSITOR=2; shift ;;
    --size) SIZE=$2; shift 2 ;;
    --no-glx) XVFB_EXTRA=(-extension GLX); shift ;;
    --) shift; break ;;
    *) break ;;
  esac
done
WORK=$(mktemp -d)
PIDS=()
cleanup() {
  local i
  for ((i=${#PIDS[@]}-1; i>=0; i--)); do kill "${PIDS[i]}" 2>/dev/null; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# Window tests run the real window, never the headless door.
unset CI HEADLESS DBUS_SESSION_BUS_ADDRESS AT_SPI_BUS_ADDRESS
export NO_AT_BRIDGE=1

# shellcheck source=tools/xsession/xvfb-start.sh
source "$HERE/xvfb-start.sh"
XVFB_PID=
xvfb_start "$WORK" -screen 0 "${SIZE}x24" -nolisten tcp -noreset "${XVFB_EXTRA[@]}" || { [[ -n $XVFB_PID ]] && PIDS+=("$XVFB_PID"); exit 1; }
PIDS+=("$XVFB_PID")

# A private session bus: a stale accessibility bus makes WebKit's sandbox abort.
BUS=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 --nopidfile)
export DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$BUS")
PIDS+=($(sed -n 2p <<<"$BUS"))

export XDG_CONFIG_HOME=$WORK/config
export XDG_RUNTIME_DIR=$WORK/run
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
openbox --config-file "$HERE/openbox-rc.xml" >"$WORK/openbox.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.1
done
if ((COMPOSITOR == 1)); then
  xcompmgr >"$WORK/xcompmgr.log" 2>&1 &
  PIDS+=($!)
elif ((COMPOSITOR == 2)); then
  picom --backend xrender --no-fading-openclose >"$WORK/picom.log" 2>&1 &
  PIDS+=($!)
fi
xset s off -dpms 2>/dev/null || xset s off

# WebKit's sandbox needs user namespaces; without them it cannot start.
if ! bwrap --ro-bind / / true 2>/dev/null; then export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1; fi

"$@"
