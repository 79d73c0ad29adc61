#!/usr/bin/env bash
# run-fuzzer.sh <harness> <seed corpus> <work dir> <seconds>
# One bounded libFuzzer run. QUORVEL_FUZZ_STRESS=1 runs 10 minutes instead
# (QUORVEL_FUZZ_STRESS=<n> with n > 1: n seconds). Crash inputs land in
# <work dir>/crashes/; copy each into the seed corpus once its bug is fixed.
set -euo pipefail
harness=$1 seeds=$2 work=$3 seconds=$4
case "${QUORVEL_FUZZ_STRESS:-}" in
  ""|0) ;;
  1) seconds=600 ;;
  *) seconds=$QUORVEL_FUZZ_STRESS ;;
esac
mkdir -p "$work/corpus" "$work/crashes"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
exec "$harness" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1024 \
  -print_final_stats=1 -artifact_prefix="$work/crashes/" "$work/corpus" "$seeds"
