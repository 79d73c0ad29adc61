#!/usr/bin/env bash
# Makes the opening's three sounds (sox, encoded by lame); the results are
# committed, so the build needs neither tool.
set -eu
cd "$(dirname "$0")/sound"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# ready: two soft rising tones.
sox -n -r 44100 -c 1 "$tmp/ready.wav" synth 0.9 sine 660 sine 990 remix 1,2 fade q 0.02 0.9 0.5 gain -9
# storm: filtered noise that swells and ebbs, with a low rumble.
sox -n -r 44100 -c 1 "$tmp/storm.wav" synth 4.0 brownnoise synth 4.0 sine mix 55 lowpass 900 tremolo 0.7 60 fade q 1.2 4.0 1.5 gain -6
# clearing: a calm open fifth that fades away.
sox -n -r 44100 -c 1 "$tmp/clearing.wav" synth 3.0 sine 392 sine 587.3 remix 1,2 fade q 0.4 3.0 2.0 gain -12
for n in ready storm clearing; do
  lame --quiet -m m -b 64 --noreplaygain "$tmp/$n.wav" "$n.mp3"
done
ls -l
