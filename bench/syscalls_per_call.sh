#!/usr/bin/env bash
# Counts, per benchmark iteration, the system calls by kind and the context
# switches of one benchmark of a binary, with perf tracepoints (the counts
# cover the whole process: the answering device's thread and the set-up too,
# which is small beside the iterations). Pinned like the ratios.
#
#   bench/syscalls_per_call.sh BINARY FILTER [THREADS]
#   e.g. bench/syscalls_per_call.sh build/bench/interface_bench 'BoundaryGenericCommand/0'
#        bench/syscalls_per_call.sh build/bench/interface_bench BoundaryGenericCommand16 16
# THREADS: the benchmark's thread count (iterations are counted per thread).
# QRN_BENCH_CORES picks the cores (default 0,1).
set -euo pipefail
BIN=$1 FILTER=$2 THREADS=${3:-1}
CORES=${QRN_BENCH_CORES:-0,1}
DATA=$(mktemp)
trap 'rm -f "$DATA"' EXIT
out=$(taskset -c "$CORES" perf record -q -o "$DATA" -e raw_syscalls:sys_enter,sched:sched_switch -c 1 -- \
  "$BIN" --benchmark_filter="$FILTER" --benchmark_min_time=1 --v=2 2>&1)
# Every run of the benchmark, the calibration runs included.
iterations=$(grep -o 'for [0-9]*$' <<<"$out" | awk -v t="$THREADS" '{ s += $2 } END { print s * t }')
perf script -i "$DATA" -F event,trace 2>/dev/null | awk -v n="$iterations" '
  /sched_switch/ { switches++; next }
  /sys_enter/ { match($0, /NR [0-9]+/); id = substr($0, RSTART + 3, RLENGTH - 3); calls[id]++; total++ }
  END {
    name[202] = "futex"; name[44] = "sendto"; name[45] = "recvfrom"; name[7] = "poll"; name[54] = "setsockopt"
    printf "%d iterations  context switches %.2f  system calls %.2f:", n, switches / n, total / n
    for (id in calls) if (calls[id] / n > 0.02) printf " %s %.2f", (id in name ? name[id] : "nr" id), calls[id] / n
    print ""
  }'
