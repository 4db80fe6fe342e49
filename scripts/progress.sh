# Sourced by the test scripts.
# wait_reporting PID REPORT [END_FILE]: waits while the process PID runs (and
# END_FILE, when given, does not exist yet), and every minute prints
# "  after N min: " with what the shell command REPORT prints. Does not
# collect PID's exit status: wait for it afterwards.
wait_reporting() {
  local pid=$1 report=$2 end=${3:-} start=$SECONDS next=$((SECONDS + 60))
  while { [ -z "$end" ] || [ ! -f "$end" ]; } && kill -0 "$pid" 2>/dev/null; do
    sleep 1
    if ((SECONDS >= next)); then
      echo "  after $(((SECONDS - start + 30) / 60)) min: $(eval "$report")"
      next=$((next + 60))
    fi
  done
}
