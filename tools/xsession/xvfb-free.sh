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

# shellcheck source=tools/xsession/xvfb-start.sh
source "$(dirname "${BASH_SOURCE[0]}")/xvfb-start.sh"
# shellcheck disable=SC2086  # the server arguments are words, as xvfb-run takes them
XVFB_PID=
xvfb_start "$WORK" $SERVER_ARGS -nolisten tcp -noreset
started=$?
XVFB=$XVFB_PID
((started == 0)) || exit 1
# In the background, so a TERM ending this script ends COMMAND too and the
# server after it; its input stays this script's. A background command of a
# script starts with INT and QUIT ignored: they are given back to it.
( trap - INT QUIT; exec "$@" ) <&0 &
CHILD=$!
trap 'kill -TERM "$CHILD" 2>/dev/null' TERM INT HUP
while :; do
  wait "$CHILD"
  STATUS=$?
  kill -0 "$CHILD" 2>/dev/null || break
done
exit "$STATUS"
