#!/usr/bin/env bash
# Runs the benchmarks that compare the library with a peer on equal footing
# (or that give a figure per point), pinned to two cores, first alone and
# then beside a busy process that keeps both cores loaded, and prints each
# figure with its peer and their ratio:
#   - "interface/generic_command" round trip (1 host thread) against a raw
#     client writing the same line to the same device and blocking for it;
#   - 16 host threads on one connection against a raw client keeping 16
#     lines in flight (time per reply, and CPU per reply of the process);
#   - the device-information lookup against the same SQL through SQLite
#     with a statement cache, and identification with the store off and on;
#   - PVT generation along a path and of velocities, microseconds per point;
#   - asynchronous qrn_call against qrn_call_sync from 1, 4 and 16 threads.
#
#   bench/ratios.sh [build-dir]       (default: build)
# QRN_BENCH_CORES picks the cores (default 0,1). Absolute figures depend on
# what else the machine runs; the ratios within one run much less.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
CORES=${QRN_BENCH_CORES:-0,1}
B=$BUILD/bench
for b in interface_bench devicedb_bench identify_bench pvt_bench gateway_bench; do
  [ -x "$B/$b" ] || { echo "no $B/$b: configure with -DQRN_BENCH=ON and build it" >&2; exit 2; }
done
. "$(dirname "$0")/idle_and_busy.sh"

pinned() { taskset -c "$CORES" "$@" --benchmark_format=csv 2>/dev/null; }

# The value of column $2 (1-based, CSV) of the row whose name starts with $1.
field() { awk -F, -v n="\"$1" -v c="$2" 'index($1, n) == 1 { print $c; exit }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

run() {
  echo "== $1"
  local out a b ac bc
  # Short repetitions of the library and its peer in random order: a drift
  # of the machine's speed during the run falls on both alike.
  out=$(pinned "$B/interface_bench" --benchmark_min_time=0.3 --benchmark_repetitions=9 \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true --benchmark_filter='RawLineEcho|BoundaryGenericCommand/0|BoundaryGenericCommand16|RawLinesOutstanding')
  a=$(field "BoundaryGenericCommand/0/process_time/real_time_median" 3 <<<"$out")
  b=$(field "RawLineEcho/process_time/real_time_median" 3 <<<"$out")
  printf '  generic_command, 1 thread: %8.1f us   raw client: %8.1f us   ratio %s\n' "$(ratio "$a" 1000)" "$(ratio "$b" 1000)" "$(ratio "$a" "$b")"
  a=$(field "BoundaryGenericCommand16Threads/process_time/real_time/threads:16_median" 3 <<<"$out")
  ac=$(field "BoundaryGenericCommand16Threads/process_time/real_time/threads:16_median" 4 <<<"$out")
  b=$(field "RawLinesOutstanding/16/process_time/real_time_median" 3 <<<"$out")
  bc=$(field "RawLinesOutstanding/16/process_time/real_time_median" 4 <<<"$out")
  printf '  16 threads, one connection: %6.1f us/call (CPU %.1f)   raw, 16 in flight: %6.1f us/line (CPU %.1f)   ratio %s (CPU %s)\n' \
    "$(ratio "$a" 1000)" "$(ratio "$ac" 1000)" "$(ratio "$b" 1000)" "$(ratio "$bc" 1000)" "$(ratio "$a" "$b")" "$(ratio "$ac" "$bc")"
  out=$(pinned "$B/devicedb_bench" --benchmark_filter=Peer)
  printf '  device-info lookup: %8.0f us   same SQL, statement cache: %8.0f us   ratio %.2f\n' \
    "$(field BM_DeviceInfoAgainstSqlPeer 11 <<<"$out")" "$(field BM_DeviceInfoAgainstSqlPeer 13 <<<"$out")" "$(field BM_DeviceInfoAgainstSqlPeer 12 <<<"$out")"
  out=$(pinned "$B/identify_bench")
  printf '  device/identify, store off: %.2f ms   store on: %.2f ms\n' \
    "$(field IdentifyController/0 3 <<<"$out")" "$(field IdentifyController/1 3 <<<"$out")"
  # Several calls each: the first call of a process pays its page faults.
  out=$(pinned "$B/pvt_bench" --benchmark_filter=100000 --benchmark_min_time=3)
  printf '  PVT along a path, 100k points: %.2f us/point   PVT velocities, 100k points: %.2f us/point\n' \
    "$(ratio "$(field PvtAlongPath/100000 3 <<<"$out")" 100)" "$(ratio "$(field PvtVelocities/100000 3 <<<"$out")" 100)"
  out=$(pinned "$B/gateway_bench" --benchmark_filter=AsyncAgainstSync)
  for t in 1 4 16; do
    printf '  qrn_call async, %2d threads: %8.1f us   qrn_call_sync: %6.2f us   ratio %s\n' "$t" \
      "$(field "BM_AsyncAgainstSync/real_time/threads:$t" 11 <<<"$out")" "$(field "BM_AsyncAgainstSync/real_time/threads:$t" 13 <<<"$out")" \
      "$(field "BM_AsyncAgainstSync/real_time/threads:$t" 12 <<<"$out")"
  done
}

run_idle_and_busy 900
