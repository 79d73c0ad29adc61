#!/usr/bin/env bash
# Runs the announcer and a browse inside a network namespace of its own (a
# veth pair, 169.254.77.1/16 and .2/16), so no multicast leaves this test.
# Exit 77 (skipped) where namespaces cannot be made.
set -euo pipefail
tool=$1 script=$2
if ! unshare -n true 2>/dev/null; then
  echo "no network namespaces here (needs root or user namespaces): skipped"
  exit 77
fi
exec unshare -n bash -c '
  set -euo pipefail
  ip link set lo up
  ip link add nestv0 type veth peer name nestv1
  ip addr add 169.254.77.1/16 dev nestv0
  ip addr add 169.254.77.2/16 dev nestv1
  ip link set nestv0 up
  ip link set nestv1 up
  exec node "$1" "$2"' netns "$script" "$tool"
