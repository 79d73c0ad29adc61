#!/usr/bin/env bash
# Runs COMMAND in a network namespace of its own joined by a veth pair to a
# second one, held by a sleeping process whose pid COMMAND finds in PEER_NS
# (enter it with `nsenter -t $PEER_NS -n`), so no multicast leaves the test.
# Exit 77 (skipped) where namespaces cannot be made.
#   veth-pair.sh HERE_IF HERE_ADDR PEER_IF PEER_ADDR -- COMMAND ARGS...
set -euo pipefail
if [ $# -lt 6 ] || [ "$5" != "--" ]; then
  echo "usage: veth-pair.sh HERE_IF HERE_ADDR PEER_IF PEER_ADDR -- COMMAND ARGS..." >&2
  exit 2
fi
if ! unshare -n true 2>/dev/null; then
  echo "no network namespaces here (needs root): skipped"
  exit 77
fi
exec unshare -n bash -c '
  set -euo pipefail
  here_if=$1 here_addr=$2 peer_if=$3 peer_addr=$4
  shift 5
  ip link set lo up
  unshare -n sleep 3600 &
  peer=$!
  trap "kill $peer 2>/dev/null || true" EXIT
  # The child has its own namespace once its link differs from ours.
  while [ "$(readlink /proc/$peer/ns/net)" = "$(readlink /proc/$$/ns/net)" ]; do sleep 0.05; done
  ip link add "$here_if" type veth peer name "$peer_if"
  ip link set "$peer_if" netns "$peer"
  ip addr add "$here_addr" dev "$here_if"
  ip link set "$here_if" up
  nsenter -t "$peer" -n sh -c "ip link set lo up; ip addr add $peer_addr dev $peer_if; ip link set $peer_if up"
  PEER_NS=$peer "$@"' veth-pair "$@"
