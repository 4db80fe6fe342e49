# Sourced by the benchmark scripts: runs the script's `run` function pinned
# to the cores in $CORES, first idle and then beside one spinning process per
# pinned core (each ends after $1 seconds whatever happens to the script).
#   run_idle_and_busy SECONDS
busy=()
stop_busy() {
  for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  busy=()
}
trap stop_busy EXIT

run_idle_and_busy() {
  local limit=$1 ncores i
  ncores=$(awk -F, '{print NF}' <<<"$CORES")
  run "idle: pinned to cores $CORES"
  for ((i = 0; i < ncores; i++)); do
    taskset -c "$CORES" timeout "$limit" sh -c 'while :; do :; done' &
    busy+=($!)
  done
  run "busy: pinned to cores $CORES beside $ncores spinning threads"
  stop_busy
}
