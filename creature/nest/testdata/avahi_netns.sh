#!/usr/bin/env bash
# avahi against the nest's discovery, inside namespaces this script makes: the
# avahi side (169.254.77.2/16) in its own network and mount namespaces (the
# daemon's pid file and socket paths are fixed), the nest side (169.254.77.1/16)
# in another network namespace, joined by a veth pair, so no multicast leaves
# the test. Exit 77 (skipped) without namespaces or when avahi cannot start.
#   avahi_netns.sh MDNS_TOOL SCRIPT
set -euo pipefail
if ! unshare -n true 2>/dev/null; then
  echo "no network namespaces here (needs root): skipped"
  exit 77
fi
for t in avahi-daemon avahi-browse avahi-publish dbus-daemon; do
  command -v "$t" >/dev/null || { echo "$t is not installed: skipped"; exit 77; }
done
exec unshare -n -m --propagation private bash -c '
  set -euo pipefail
  mkdir -p /run/avahi-daemon
  mount -t tmpfs tmpfs /run/avahi-daemon
  ip link set lo up
  unshare -n sleep 600 &
  nest=$!
  trap "kill $nest 2>/dev/null || true" EXIT
  # The child has its own namespace once its link differs from ours.
  while [ "$(readlink /proc/$nest/ns/net)" = "$(readlink /proc/$$/ns/net)" ]; do sleep 0.05; done
  ip link add nesta type veth peer name nestn
  ip link set nestn netns "$nest"
  ip addr add 169.254.77.2/16 dev nesta
  ip link set nesta up
  nsenter -t "$nest" -n sh -c "ip link set lo up; ip addr add 169.254.77.1/16 dev nestn; ip link set nestn up"
  NEST_NS=$nest /usr/bin/python3 "$2" "$1"' netns "$@"
