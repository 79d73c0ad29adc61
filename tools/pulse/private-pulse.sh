#!/usr/bin/env bash
# Runs a command against a private PulseAudio server of its own: its own
# runtime folder and HOME, no D-Bus, no autospawn; the server is stopped by its
# pid when the command ends. Sinks: "out" (float32, 48 kHz, stereo; the
# default) and "out44" (s16, 44.1 kHz, stereo).
set -euo pipefail
command -v pulseaudio >/dev/null || { echo "pulseaudio is not installed" >&2; exit 1; }
dir=$(mktemp -d /tmp/quorvel-pa.XXXXXX)
mkdir -p "$dir/runtime" "$dir/home"
chmod 700 "$dir" "$dir/runtime"
export XDG_RUNTIME_DIR="$dir/runtime" HOME="$dir/home" PULSE_SERVER="unix:$dir/pa.sock"
export PULSE_CLIENTCONFIG="$dir/client.conf"
printf 'autospawn = no\n' > "$PULSE_CLIENTCONFIG"
unset DBUS_SESSION_BUS_ADDRESS PULSE_PROP
pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
  --log-target="file:$dir/pa.log" \
  -L "module-native-protocol-unix socket=$dir/pa.sock auth-anonymous=1" \
  -L "module-null-sink sink_name=out rate=48000 channels=2 format=float32le" \
  -L "module-null-sink sink_name=out44 rate=44100 channels=2 format=s16le" &
pid=$!
cleanup() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  if [ -n "${QUORVEL_KEEP_PA_LOG:-}" ]; then cat "$dir/pa.log" >&2 || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
# The server is up once it answers (bounded: 30 s).
for _ in $(seq 1 1500); do
  if pactl info >/dev/null 2>&1; then break; fi
  kill -0 "$pid" 2>/dev/null || { cat "$dir/pa.log" >&2; exit 1; }
  sleep 0.02
done
pactl info >/dev/null
pactl set-default-sink out
"$@"
