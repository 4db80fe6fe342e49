#!/usr/bin/env bash
# Runs the request-manager benchmark pinned to two cores, first alone and then
# beside a busy process that keeps both cores loaded, and prints the time and
# the CPU time (all threads of the caller's side) per request for each case.
#
#   bench/request_manager.sh [build-dir]       (default: build)
# QRN_BENCH_CORES picks the cores (default 0,1).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
CORES=${QRN_BENCH_CORES:-0,1}
BIN=$BUILD/bench/request_manager_bench
[ -x "$BIN" ] || { echo "no $BIN: configure with -DQRN_BENCH=ON and build it" >&2; exit 2; }
. "$(dirname "$0")/idle_and_busy.sh"

run() {
  echo "== $1"
  taskset -c "$CORES" "$BIN" --benchmark_min_time=1 --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true 2>/dev/null |
    awk '/_median/ { sub(/\/process_time\/real_time_median$/, "", $1); printf "  %-22s %8.1f us per request, %8.1f us CPU per request\n", $1, $2/1000, $4/1000 }'
}

run_idle_and_busy 600
