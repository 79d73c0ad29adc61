#!/usr/bin/env bash
# The creature window as the nest and a member, each in a network namespace
# this script makes, joined by a veth pair (nest 169.254.77.1/16, member
# 169.254.77.2/16), so no multicast leaves the test. The window's session runs
# in the nest's namespace. Exit 77 (skipped) where namespaces cannot be made.
#   nest_window_netns.sh REPO CLIENT WATCHER MEMBER_TOOL
set -euo pipefail
if ! unshare -n true 2>/dev/null; then
  echo "no network namespaces here (needs root): skipped"
  exit 77
fi
exec unshare -n bash -c '
  set -euo pipefail
  repo=$1
  ip link set lo up
  unshare -n sleep 600 &
  member=$!
  trap "kill $member 2>/dev/null || true" EXIT
  # The child has its own namespace once its link differs from ours.
  while [ "$(readlink /proc/$member/ns/net)" = "$(readlink /proc/$$/ns/net)" ]; do sleep 0.05; done
  ip link add nestn type veth peer name nestm
  ip link set nestm netns "$member"
  ip addr add 169.254.77.1/16 dev nestn
  ip link set nestn up
  nsenter -t "$member" -n sh -c "ip link set lo up; ip addr add 169.254.77.2/16 dev nestm; ip link set nestm up"
  MEMBER_NS=$member bash "$repo/tools/pulse/private-pulse.sh" bash "$repo/tools/xsession/window-session.sh" -- \
    /usr/bin/python3 "$repo/creature/shell/test/nest_window_e2e.py" "$2" "$3" \
    "$repo/creature/shell/test/nest/fixture.html" "$4"' netns "$@"
