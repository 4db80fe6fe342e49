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
ncores=$(awk -F, '{print NF}' <<<"$CORES")

busy=()
stop_busy() {
  for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  busy=()
}
trap stop_busy EXIT

run() {
  echo "== $1"
  taskset -c "$CORES" "$BIN" --benchmark_min_time=1 --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true 2>/dev/null |
    awk '/_median/ { sub(/\/process_time\/real_time_median$/, "", $1); printf "  %-22s %8.1f us per request, %8.1f us CPU per request\n", $1, $2/1000, $4/1000 }'
}

run "idle: pinned to cores $CORES"
# A competing busy process: one spinning thread per pinned core, for at most
# ten minutes whatever happens to this script.
for ((i = 0; i < ncores; i++)); do
  taskset -c "$CORES" timeout 600 sh -c 'while :; do :; done' &
  busy+=($!)
done
run "busy: pinned to cores $CORES beside $ncores spinning threads"
stop_busy
