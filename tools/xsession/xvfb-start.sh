# Sourced by the session scripts. Starts Xvfb on a display the server picks
# itself (-displayfd), so sessions side by side never race for a number, and
# with an access cookie, so other local users cannot read or drive the screen.
#   xvfb_start WORK SERVER-ARGS...
# Sets DISPLAY, XAUTHORITY (in WORK) and XVFB_PID; on failure prints the
# server's log and returns 1.
xvfb_start() {
  local work=$1 cookie number=
  shift
  cookie=$(mcookie)
  : >"$work/xvfb.auth"
  : >"$work/xauthority"
  xauth -q -f "$work/xvfb.auth" add :0 . "$cookie"
  # The server writes its number to the pipe once it accepts clients; an end
  # of the pipe without one is a server that did not start.
  mkfifo "$work/display"
  Xvfb -displayfd 3 -auth "$work/xvfb.auth" "$@" 3>"$work/display" >"$work/xvfb.log" 2>&1 &
  XVFB_PID=$!
  read -r number <"$work/display"
  if [[ -z $number ]]; then
    echo "FAIL Xvfb did not start"
    cat "$work/xvfb.log"
    return 1
  fi
  export DISPLAY=:$number XAUTHORITY=$work/xauthority
  xauth -q -f "$XAUTHORITY" add "$DISPLAY" . "$cookie"
}
