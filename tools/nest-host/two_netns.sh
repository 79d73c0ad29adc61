#!/usr/bin/env bash
# The nest and a member in two network namespaces of their own joined by a veth
# pair (nest 169.254.77.1/16, member 169.254.77.2/16), so no multicast leaves
# the test. Exit 77 (skipped) where namespaces cannot be made.
#   two_netns.sh NEST_HOST MEMBER_TOOL SCRIPT
set -euo pipefail
if ! unshare -n true 2>/dev/null; then
  echo "no network namespaces here (needs root): skipped"
  exit 77
fi
exec unshare -n bash -c '
  set -euo pipefail
  ip link set lo up
  unshare -n sleep 600 &
  nest=$!
  trap "kill $nest 2>/dev/null || true" EXIT
  # The child has its own namespace once its link differs from ours.
  while [ "$(readlink /proc/$nest/ns/net)" = "$(readlink /proc/$$/ns/net)" ]; do sleep 0.05; done
  ip link add nestm type veth peer name nestn
  ip link set nestn netns "$nest"
  ip addr add 169.254.77.2/16 dev nestm
  ip link set nestm up
  nsenter -t "$nest" -n sh -c "ip link set lo up; ip addr add 169.254.77.1/16 dev nestn; ip link set nestn up"
  node "$3" "$nest" "$1" "$2"' netns "$1" "$2" "$3"
