#!/usr/bin/env bash
# Runs a command against a private PulseAudio server of its own: its own
# runtime folder and HOME, no D-Bus, no autospawn; the server is stopped by its
# pid when the command ends. Sinks: "out" (float32, 48 kHz, stereo; the
# default) and "out44" (s16, 44.1 kHz, stereo).
set -euo pipefail
command -v pulseaudio >/dev/null || { echo "pulseaudio is not installed" >&2; exit 1; }
dir=$(mktemp -d -t quorvel-pa.XXXXXX)
mkdir -p "$dir/runtime" "$dir/home"
chmod 700 "$dir" "$dir/runtime"
export XDG_RUNTIME_DIR="$dir/runtime" HOME="$dir/home" PULSE_SERVER="unix:$dir/pa.sock"
export PULSE_CLIENTCONFIG="$dir/client.conf"
printf 'autospawn = no\n' > "$PULSE_CLIENTCONFIG"
unset DBUS_SESSION_BUS_ADDRESS PULSE_PROP
# With --daemonize the starting process returns once the server is ready.
# The same start is kept as a script so a test can kill the server and start
# it again ($QUORVEL_PA_START); the stop reads the pid file of whichever runs.
cat >"$dir/start.sh" <<START
#!/usr/bin/env bash
pulseaudio -n --daemonize=yes --exit-idle-time=-1 --disallow-exit --use-pid-file=yes \\
  --log-target="file:$dir/pa.log" \\
  -L "module-native-protocol-unix socket=$dir/pa.sock auth-anonymous=1" \\
  -L "module-null-sink sink_name=out rate=48000 channels=2 format=float32le" \\
  -L "module-null-sink sink_name=out44 rate=44100 channels=2 format=s16le" &&
  pactl info >/dev/null && pactl set-default-sink out
START
chmod 700 "$dir/start.sh"
export QUORVEL_PA_START="$dir/start.sh"
if ! "$dir/start.sh"; then
  cat "$dir/pa.log" >&2 || true
  rm -rf "$dir"
  exit 1
fi
cleanup() {
  local pid
  pid=$(cat "$XDG_RUNTIME_DIR/pulse/pid" 2>/dev/null || true)
  # A pid file left by a killed server may name another process by now.
  if [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = pulseaudio ]; then
    kill "$pid" 2>/dev/null || true
    # Gone once it no longer answers to signal 0 (bounded).
    for _ in $(seq 1 250); do kill -0 "$pid" 2>/dev/null || break; sleep 0.02; done
  fi
  if [ -n "${QUORVEL_KEEP_PA_LOG:-}" ]; then cat "$dir/pa.log" >&2 || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
"$@"
