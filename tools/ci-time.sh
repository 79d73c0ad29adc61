#!/usr/bin/env bash
# Times a whole CI run of the current commit: clones HEAD into a fresh folder
# and runs `CI=true bash .ci/run` there, pinned to some processors, then prints
# the table of stage times and slowest tests the run ends with.
#   tools/ci-time.sh [--cpus 0,1] [--cold] [--keep]
#     --cpus LIST  processors the run may use (taskset -c; default 0,1)
#     --cold       with an empty compiler cache, as a machine that never built
#     --keep       keeps the clone (and its cold cache) afterwards
# The whole log is kept beside the clone, in TMPDIR, named after the run.
set -euo pipefail
cpus=0,1
cold=0
keep=0
while (($#)); do
  case $1 in
    --cpus) cpus=$2; shift 2 ;;
    --cold) cold=1; shift ;;
    --keep) keep=1; shift ;;
    *) echo "usage: $0 [--cpus LIST] [--cold] [--keep]" >&2; exit 2 ;;
  esac
done
src=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
rev=$(git -C "$src" rev-parse HEAD)
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-ci-time.XXXXXX")
log=$work.log
if ((keep == 0)); then trap 'rm -rf "$work"' EXIT; fi
git clone --quiet --no-checkout "$src" "$work/quorvel"
git -C "$work/quorvel" checkout --quiet --detach "$rev"
if ((cold)); then
  export CCACHE_DIR=$work/ccache
  mkdir -p "$CCACHE_DIR"
fi
echo "ci-time: $rev in $work/quorvel on processors $cpus$( ((cold)) && echo ', cold cache')"
rc=0
(cd "$work/quorvel" && CI=true taskset -c "$cpus" bash .ci/run) >"$log" 2>&1 || rc=$?
# The run's own table is its last lines, from the first stage table on.
sed -n '/^stage  *seconds  status$/,$p' "$log"
echo "ci-time: status $rc, log $log"
exit "$rc"
