#!/usr/bin/env bash
# when-asked.sh <command...>
# Runs a long stress command only when QUORVEL_STRESS is set (non-empty, not
# 0); otherwise reports the test as skipped (status 77), so ordinary CI
# passes over it.
case "${QUORVEL_STRESS:-}" in
  ""|0)
    echo "skipped: set QUORVEL_STRESS=1 to run this stress test"
    exit 77
    ;;
esac
exec "$@"
