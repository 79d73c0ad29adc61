#!/usr/bin/env bash
# Checks both session scripts: the command gets a display that answers with
# the session's cookie and refuses a client without it, and it starts with
# INT and QUIT as a command started by hand has them.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
failures=0
probe='xdpyinfo >/dev/null 2>&1 && echo answers
XAUTHORITY=/dev/null xdpyinfo >/dev/null 2>&1 || echo refuses
python3 -c "import signal; print(signal.getsignal(signal.SIGINT) is signal.default_int_handler, signal.getsignal(signal.SIGQUIT) is signal.SIG_DFL)"'
for session in "xvfb-free.sh" "window-session.sh"; do
  out=$("$HERE/$session" -- bash -c "$probe" 2>&1)
  if [[ $out == $'answers\nrefuses\nTrue True' ]]; then
    echo "ok   $session: the display answers with its cookie only; INT and QUIT are the command's"
  else
    echo "FAIL $session: $out"
    failures=$((failures + 1))
  fi
done
exit $((failures > 0))
