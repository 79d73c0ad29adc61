#!/usr/bin/env bash
# Runs COMMAND under a fresh Xvfb on a display the server picks itself
# (-displayfd), so tests running side by side never race for a number the way
# `xvfb-run -a` does. Ends the server when COMMAND ends; exits with its status.
#   xvfb-free.sh [-s "SERVER ARGS"] [--] COMMAND ARGS...
set -u
SERVER_ARGS="-screen 0 1280x1024x24"
while (($#)); do
  case $1 in
    -s) SERVER_ARGS=$2; shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
((${#@})) || { echo "usage: $0 [-s \"SERVER ARGS\"] [--] COMMAND ARGS..." >&2; exit 2; }
WORK=$(mktemp -d)
XVFB=
cleanup() {
  [[ -n $XVFB ]] && kill "$XVFB" 2>/dev/null && wait "$XVFB" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

# The server writes its display number to the pipe once it accepts clients;
# an end of the pipe without one is a server that did not start.
mkfifo "$WORK/display"
# shellcheck disable=SC2086  # the server arguments are words, as xvfb-run takes them
Xvfb -displayfd 3 $SERVER_ARGS -nolisten tcp -noreset 3>"$WORK/display" >"$WORK/xvfb.log" 2>&1 &
XVFB=$!
read -r NUMBER <"$WORK/display"
if [[ -z ${NUMBER:-} ]]; then
  echo "FAIL Xvfb did not start"
  cat "$WORK/xvfb.log"
  exit 1
fi
export DISPLAY=:$NUMBER
# In the background, so a TERM ending this script ends COMMAND too and the
# server after it; its input stays this script's.
"$@" <&0 &
CHILD=$!
trap 'kill -TERM "$CHILD" 2>/dev/null' TERM INT HUP
while :; do
  wait "$CHILD"
  STATUS=$?
  kill -0 "$CHILD" 2>/dev/null || break
done
exit "$STATUS"
