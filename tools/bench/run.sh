#!/usr/bin/env bash
# Builds the optimised tree and runs every benchmark, then prints one table:
# what is measured, our figure, the reference measured in the same run, the
# ratio, the goal and whether it is met. Every benchmark's own output follows
# the table. The ones that need a display run under Xvfb.
#
#   tools/bench/run.sh            (QUORVEL_BENCH_JOBS=<n> to limit the build)
set -uo pipefail
cd "$(dirname "$0")/../.."
tools/install-deps.sh
jobs=${QUORVEL_BENCH_JOBS:-$(nproc)}
cmake --preset bench >/dev/null || exit 1
cmake --build build/bench -j "$jobs" || exit 1
cmake --build build/bench -j "$jobs" --target shell_bench_bare_tool pipe_bench 2>/dev/null
# The double's certificate authority, as the tests make it.
(cd build/bench && ctest -R '^transport_test_ca$' >/dev/null) || exit 1
export QUORVEL_TEST_CA_DIR=$PWD/build/bench/runtime/transport/test-ca
export NODE_PATH=$PWD/tools/doubles/node_modules

raw=$(mktemp)
trap 'rm -f "$raw"' EXIT
section() {
  local name=$1
  shift
  echo "== $name" >>"$raw"
  "$@" >>"$raw" 2>&1 || echo "($name failed with status $?)" >>"$raw"
}

B=build/bench
section hardening_bench "$B/tools/bench/hardening_bench"
section door_bench "$B/creature/shell/door_bench"
section stain_bench "$B/platform/stainview/stain_bench"
section stain_desktop_bench tools/pulse/private-pulse.sh tools/xsession/window-session.sh --picom -- /usr/bin/python3 \
  creature/desk/bench/stain_desktop_bench.py "$B/creature/shell/quorvel-brindlow-client" \
  creature/shell/test/stains/fixture.html
for b in transport_bench:runtime/transport store_bench:runtime/store outbox_bench:runtime/outbox \
         stream_bench:runtime/stream intents_bench:runtime/intents ceremony_bench:runtime/intents \
         webtransport_bench:runtime/transport pipe_bench:runtime/shell nest_bench:creature/nest; do
  exe=$B/${b#*:}/${b%%:*}
  if [ -x "$exe" ]; then section "${b%%:*}" "$exe"; fi
done
for b in tools/bench/*.mjs; do section "$b" node "$b"; done
section creature/mind/tools/guardian-bench.mjs node creature/mind/tools/guardian-bench.mjs
# The engine's calls and flushes, and the creature's step and frame in Node, Chromium and WebKitGTK.
section creature/mind/tools/bench.mjs node creature/mind/tools/bench.mjs
section creature/page/test/bench.e2e.mjs node creature/page/test/bench.e2e.mjs \
  "$B/creature/shell/quorvel-brindlow-client" "$B/creature/mind/dist"
# The hand landmarker of gesture play, per video frame, in Chromium.
section gesture_bench node creature/page/bench/gesture-bench.mjs "$B/creature/shell/quorvel-brindlow-client"
# The world's step on the whole road: the runtime's pipe host, the stream and world doubles.
section world_bench node creature/page/bench/world-bench.mjs "$B/creature/shell/quorvel-brindlow-client" \
  "$B/runtime/shell/runtime_pipe_host_tool" "$B/runtime/transport/test-ca"
if [ -x "$B/runtime/shell/shell_bench_bare_tool" ]; then
  section shell_bench tools/xsession/xvfb-free.sh -s "-screen 0 1920x1080x24" /usr/bin/python3 runtime/shell/shell_bench.py \
    "$B/runtime/shell/quorvel-runtime" "$B/runtime/shell/shell_bench_bare_tool" 5
  section cold_start_bench tools/xsession/xvfb-free.sh -s "-screen 0 1440x900x24" /usr/bin/python3 runtime/page/test/cold_start_bench.py \
    "$B/runtime/shell/quorvel-runtime" "$B/runtime/shell/shell_bench_bare_tool" 5
fi
section stage_bench tools/xsession/xvfb-free.sh -s "-screen 0 1440x900x24" /usr/bin/python3 runtime/page/test/stage_bench.py \
  "$B/runtime/shell/quorvel-runtime"

section creature/page/bench/field-bench.mjs tools/xsession/xvfb-free.sh node creature/page/bench/field-bench.mjs
section window_bridge_bench tools/xsession/window-session.sh -- "$B/creature/shell/window_bridge_bench"
section desk_bench tools/xsession/xvfb-free.sh -s "-screen 0 1920x1080x24" "$B/creature/desk/desk_bench"
if [ -x "$B/creature/shell/companion_idle_bench_tool" ]; then
  section companion_idle_bench tools/pulse/private-pulse.sh tools/xsession/window-session.sh --compositor -- \
    /usr/bin/python3 \
    creature/shell/bench/companion_idle_bench.py "$B/creature/shell/quorvel-brindlow-client" \
    "$B/creature/shell/companion_idle_bench_tool" creature/shell/test/companion/fixture.html
  # Both programs at rest on the living road: a living creature in companion
  # mode beside the runtime's window, against both on a still page.
  section living_rest_bench tools/pulse/private-pulse.sh tools/xsession/window-session.sh --compositor -- \
    node creature/page/bench/living-rest-bench.mjs "$B/creature/shell/quorvel-brindlow-client" \
    "$B/runtime/shell/runtime_pipe_host_tool" "$B/runtime/transport/test-ca" "$B/runtime/shell/quorvel-runtime" \
    127.0.0.141 60 "$B/living_rest.png"
  section opening_rest_bench tools/pulse/private-pulse.sh tools/xsession/window-session.sh --compositor -- \
    /usr/bin/python3 creature/shell/bench/opening_rest_bench.py "$B/creature/shell/quorvel-brindlow-client" \
    "$B/creature/shell/companion_idle_bench_tool"
fi
# The living product: both programs against the local service, the creature living, beside each idle on a still page.
section living_desktop_bench tools/pulse/private-pulse.sh tools/xsession/window-session.sh --compositor -- \
  /usr/bin/python3 tools/local-service/bench/living_desktop_bench.py "$B/runtime/shell/quorvel-runtime" \
  "$B/creature/shell/quorvel-brindlow-client" node
# The door's lines ("curl to file", "PUT /database", "GET /database") as rows.
door_rows() {
  awk '
    /^curl to file/ { curl = $4 }
    /^PUT \/database/ { put = $3 }
    /^GET \/database/ { get = $3 }
    END {
      if (curl > 0 && put > 0) printf "ROW|64 MiB PUT /database through the door vs curl to a file|%.3f s|%.3f s|%.2fx|<=2.0x|%s\n", put, curl, put / curl, (put / curl <= 2 ? "yes" : "NO")
      if (curl > 0 && get > 0) printf "ROW|64 MiB GET /database through the door vs curl to a file|%.3f s|%.3f s|%.2fx|<=2.0x|%s\n", get, curl, get / curl, (get / curl <= 2 ? "yes" : "NO")
    }' "$raw"
}

echo
{
  echo "what|ours|reference|ratio|goal|met"
  { grep -h '^ROW|' "$raw"; door_rows; } | cut -d'|' -f2-
} | column -t -s '|'
grep -h '^NOTE|' "$raw" | cut -d'|' -f2- | sed 's/^/  note: /'
echo
grep -v -e '^ROW|' -e '^NOTE|' "$raw"
