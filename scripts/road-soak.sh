#!/usr/bin/env bash
# road-soak.sh [SECONDS] [PROGRAM]: runs the randomized request-road test
# (RequestRoad, tests/communication/request_road_test.cpp) over new seeds,
# ASCII and binary with message ids in turn, for SECONDS (default 600), two
# runs at a time. Each run's output goes to $QRN_SOAK_DIR (default
# build/road-soak); a failing seed is listed at the end with the command that
# replays it, with the run's findings by route and its "set-up:" line (the
# route its set-up stretch steered it onto, which the seed alone chooses).
# QRN_ROAD_SECONDS (the losing phase) passes through.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
program=${2:-build/tests/quarnkit_tests}
dir=${QRN_SOAK_DIR:-build/road-soak}
mkdir -p "$dir"
[ -x "$program" ] || { echo "no test program at $program (build with QRN_TEST_DIRS including communication)"; exit 2; }
end=$(($(date +%s) + seconds))
seed=$(( ($(date +%s) % 1000000) * 1000 ))
failed=()
run_one() {
  local seed=$1 kind=$2 log="$dir/$2-$1.log"
  if QRN_ROAD_SEED=$seed timeout 300 "$program" --gtest_brief=1 \
    --gtest_filter="*RequestRoad*/$kind" >"$log" 2>&1; then
    echo "ok     $kind seed $seed"
  else
    echo "FAILED $kind seed $seed ($log)"
    grep '^\[road\]' "$log" | grep -v '^\[road\]   [a-z].*: ' | sed 's/^/    /'
  fi
}
while (($(date +%s) < end)); do
  seed=$((seed + 1))
  run_one "$seed" Ascii &
  run_one "$seed" MessageIds &
  wait
done | tee "$dir/summary.txt"
echo
fails=$(grep -c '^FAILED' "$dir/summary.txt")
echo "$(grep -c '^ok\|^FAILED' "$dir/summary.txt") runs, $fails failed"
grep '^FAILED' "$dir/summary.txt" | while read -r _ kind _ seed _; do
  echo "  replay: QRN_ROAD_SEED=$seed $program --gtest_filter='*RequestRoad*/$kind'"
done
((fails == 0))
