#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds the library and runs every check:
#   - the test suite (g++, the build hosts use);
#   - the same suite under AddressSanitizer + UndefinedBehaviorSanitizer, one
#     process per test suite with leak checks, and a bounded run of each fuzzer:
#     both from one clang build whose library carries the sanitizers and the
#     fuzzers' coverage instrumentation;
#   - the concurrency tests under ThreadSanitizer (clang).
# Each stage prints its wall and CPU time, and a summary closes the run.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

JOBS=$(nproc)
FUZZ_SECONDS=${QRN_FUZZ_SECONDS:-45}
export CTEST_OUTPUT_ON_FAILURE=1
# One cache for every checkout on this machine; paths below the checkout are
# hashed relative to it.
if [ -z "${CCACHE_DIR:-}" ]; then
  CCACHE_DIR=${XDG_CACHE_HOME:-${HOME:-/nonexistent}/.cache}/ccache
  mkdir -p "$CCACHE_DIR" 2>/dev/null && [ -w "$CCACHE_DIR" ] || CCACHE_DIR=$ROOT/.cache/ccache
fi
export CCACHE_DIR CCACHE_BASEDIR=$ROOT CCACHE_NOHASHDIR=1

# ---- stage timing ------------------------------------------------------------

SUMMARY=()
TIMES_FILE=$(mktemp)
trap 'rm -f "$TIMES_FILE"' EXIT
RUN_START=$(date +%s.%N)

# CPU seconds (user + system) used by this shell's finished children, as of
# the last `times >"$TIMES_FILE"` (which must run in this shell itself).
children_cpu() {
  tail -n 1 "$TIMES_FILE" | tr -d 's' | awk '{
    total = 0
    for (i = 1; i <= 2; i++) { split($i, p, "m"); total += p[1] * 60 + p[2] }
    printf "%.1f", total }'
}

# stage NAME COMMAND...: runs one stage and records its wall and CPU time.
stage() {
  local name=$1
  shift
  echo
  echo "==== $name ($(date +%T))"
  local t0 c0 t1 c1 line
  t0=$(date +%s.%N)
  times >"$TIMES_FILE"
  c0=$(children_cpu)
  "$@"
  t1=$(date +%s.%N)
  times >"$TIMES_FILE"
  c1=$(children_cpu)
  line=$(awk -v t0="$t0" -v t1="$t1" -v c0="$c0" -v c1="$c1" -v n="$name" \
    'BEGIN { printf "%-44s %6.0f s wall %7.0f s CPU", n, t1 - t0, c1 - c0 }')
  echo "==== done: $line"
  SUMMARY+=("$line")
}

# ---- the stages --------------------------------------------------------------

build_gcc() {
  # Product flags for the library; the tests' own code is not optimised.
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" -DQRN_TEST_COMPILE_OPTIONS=-O0 >/dev/null
  cmake --build build -j"$JOBS"
}

test_gcc() {
  ctest --test-dir build -j"$JOBS" --timeout 300 --output-on-failure
}

build_asan() {
  # One build serves the sanitizer suite and the fuzzers: the library at -O1
  # with ASan, UBSan and coverage instrumentation, the tests at -O0.
  CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -gline-tables-only" "-DCMAKE_C_FLAGS_DEBUG=-O1 -gline-tables-only" \
    -DQRN_SANITIZE=address,undefined -DQRN_FUZZ=ON -DQRN_BENCH=OFF \
    -DQRN_TEST_COMPILE_OPTIONS=-O0 >/dev/null
  cmake --build build-asan -j"$JOBS"
}

test_asan() {
  # One process per test suite, so that the leak check at each exit sees only
  # what that suite left behind (a process per test costs a second of start-up
  # each under the sanitizers).
  ASAN_OPTIONS=detect_leaks=1 scripts/run-suites.sh build-asan/tests/quarnkit_tests "$JOBS" 900
}

# Runs one fuzzer for FUZZ_SECONDS on its seeds and a corpus of its own.
fuzz_one() {
  local f=$1 name
  name=$(basename "$f")
  local dirs=("build-asan/corpus/$name")
  mkdir -p "${dirs[0]}"
  [ -d "fuzz/seeds/$name" ] && dirs+=("fuzz/seeds/$name")
  "$f" -max_total_time="$FUZZ_SECONDS" -max_len=4096 -print_final_stats=1 "${dirs[@]}" \
    >"build-asan/$name.log" 2>&1
}

fuzz_all() {
  local targets=(build-asan/fuzz/fuzz_*) pids=() names=() failed=0 i
  # As many at once as there are cores.
  for ((i = 0; i < ${#targets[@]}; i++)); do
    local f=${targets[i]}
    [ -x "$f" ] || continue
    while (($(jobs -rp | wc -l) >= JOBS)); do wait -n || true; done
    fuzz_one "$f" &
    pids+=($!)
    names+=("$(basename "$f")")
  done
  for ((i = 0; i < ${#pids[@]}; i++)); do
    local log="build-asan/${names[i]}.log"
    if wait "${pids[i]}"; then
      # The final status line: coverage (edges), features, corpus, speed.
      local done_line
      done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true)
      printf '  %-18s %s\n' "${names[i]}" "$(sed -E 's/^#([0-9]+)[[:space:]]+DONE[[:space:]]+/runs: \1 /' <<<"$done_line")"
    else
      echo "  ${names[i]} FAILED:"
      tail -n 60 "$log"
      failed=1
    fi
  done
  return "$failed"
}

build_tsan() {
  # Without unity batches (QRN_UNITY=OFF), so that a source that leans on
  # the includes of its batch neighbours fails to build here.
  CC=clang CXX=clang++ cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -gline-tables-only" "-DCMAKE_C_FLAGS_DEBUG=-O1 -gline-tables-only" \
    -DQRN_SANITIZE=thread -DQRN_BENCH=OFF -DQRN_TEST_COMPILE_OPTIONS=-O0 \
    -DQRN_UNITY=OFF \
    "-DQRN_TEST_DIRS=gateway;utils;communication;commands;logging;init;test;tools;generated;interfaces;customconnections;motion;stream" >/dev/null
  cmake --build build-tsan -j"$JOBS" --target quarnkit_tests quarnkit
}

test_tsan() {
  TSAN_OPTIONS="halt_on_error=1 suppressions=$ROOT/tests/tsan.supp" timeout 1200 build-tsan/tests/quarnkit_tests --gtest_brief=1 \
    --gtest_filter='*Concurren*:*Wakeup*:*Thread*:*Async*:*TokenMap*:*ReadLoop*:*Pipe*:*CloseChannel*:*Event*:*RequestManager*:*RequestsOverTransports*:*StreamTransports*:*SerialPortLayer*:*Log*:*Binary*:*AsciiConnections*:*CustomTransport*:*InterfaceManager*:*AxisGroups*:*WorkerGroup*:*MessageOrdering*:*CloseUnderABatchFlood*:*RouterThatStopsReading*'
}

stage "packages" scripts/deps.sh
stage "build: g++" build_gcc
stage "test suite" test_gcc
stage "build: clang ASan+UBSan+fuzzing" build_asan
stage "test suite under ASan+UBSan" test_asan
stage "fuzzing (${FUZZ_SECONDS} s per target)" fuzz_all
stage "build: clang TSan" build_tsan
stage "concurrency tests under TSan" test_tsan

echo
echo "==== stage times on $JOBS cores"
printf '  %s\n' "${SUMMARY[@]}"
awk -v t0="$RUN_START" -v t1="$(date +%s.%N)" 'BEGIN { printf "  total %.0f s (%d min %02d s)\n", t1 - t0, (t1 - t0) / 60, (t1 - t0) % 60 }'
echo "==== all checks passed"
