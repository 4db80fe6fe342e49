#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds the library and runs every check:
#   - the g++ build (the compiler hosts use) with its warnings, the install
#     check, and on 4 cores or more the test suite built with it;
#   - the same suite under AddressSanitizer + UndefinedBehaviorSanitizer, one
#     process per test source file with leak checks, and a bounded run of each
#     fuzzer:
#     both from one clang build whose library carries the sanitizers and the
#     fuzzers' coverage instrumentation;
#   - the concurrency tests under ThreadSanitizer (clang), and on 4 cores or
#     more that each source compiles on its own, outside its unity batch.
# Each stage prints its wall and CPU time, a test stage how many tests ran,
# passed, were skipped (and why) and failed, and a summary closes the run.
#
# Built for a machine with as few as 2 cores. There the suite runs once,
# under the sanitizers, and the g++ build leaves the benchmarks and the
# tests out but for the files of the few tests that skip under a
# sanitizer's allocator, which run from it. The suites mostly wait on their
# peers, so the other builds run meanwhile in the background at a lower
# priority (nice), taking only the processor time the tests leave; the
# concurrency tests run beside the fuzzers the same way.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
# shellcheck source=progress.sh
. scripts/progress.sh

JOBS=$(nproc)
# Each fuzzer's time: on 2 or 3 cores 30 s (about 97 % of the coverage 45 s
# reach from the seeds), else 45 s.
if ((JOBS >= 4)); then FUZZ_SECONDS=${QRN_FUZZ_SECONDS:-45}; else FUZZ_SECONDS=${QRN_FUZZ_SECONDS:-30}; fi
# The check that each source compiles on its own (the ThreadSanitizer build
# without unity batches) costs about 500 s of processor time more than a
# build in batches: made on 4 cores and more, or with QRN_CHECK_INCLUDES=1.
if ((JOBS >= 4)); then CHECK_INCLUDES=${QRN_CHECK_INCLUDES:-1}; else CHECK_INCLUDES=${QRN_CHECK_INCLUDES:-0}; fi
# Larger unity batches for the library and the tests on few cores: fewer
# parses of the same headers, while there are still batches for every core.
if ((JOBS <= 2)); then UNITY_BATCH=32; elif ((JOBS <= 4)); then UNITY_BATCH=16; else UNITY_BATCH=8; fi
# On few cores the later builds run in the background beside the suites
# (see above); with 4 cores or more every stage runs on its own, so that
# the timed tests do not share the machine with a build.
OVERLAP=$((JOBS < 4))
# The suite built with g++ (besides the one under the sanitizers) on 4 cores
# or more, or with QRN_PLAIN_SUITE=1; without it the g++ build compiles the
# library, the simulator, the examples and the tests below.
if ((JOBS >= 4)); then PLAIN_SUITE=${QRN_PLAIN_SUITE:-1}; else PLAIN_SUITE=${QRN_PLAIN_SUITE:-0}; fi
# Without it, the g++ build has the test files of the tests that skip under
# a sanitizer's allocator (those that ask testsupport::kSanitizedAllocator),
# so that they run somewhere: about 30 s of processor time.
SANITIZER_SKIPS=""
GCC_STAGE="build: g++, without the tests"
if ((!PLAIN_SUITE)); then
  SANITIZER_SKIPS=$(cd tests && { grep -rl --include='*_test.cpp' 'kSanitizedAllocator' . || true; } | sed 's|^\./||' | sort | paste -sd ';' -)
  if [ -n "$SANITIZER_SKIPS" ]; then GCC_STAGE="build: g++, sanitizer-skipped tests"; fi
fi
# The benchmarks (about 50 s of processor time) are built with the g++ suite,
# or with QRN_BENCH=1: on 2 cores the run is bound by processor time and
# would otherwise pass 20 minutes.
BENCH=${QRN_BENCH:-$PLAIN_SUITE}
# lld links the big test program and the fuzzers in a fraction of ld's time.
LINK_FLAGS=()
if command -v ld.lld >/dev/null; then
  LINK_FLAGS=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld)
fi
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
WORK=$(mktemp -d)
declare -A BG_PID=()
# Background stages still running when the script ends (after a failed
# stage) are stopped with everything they started.
cleanup() {
  local name
  for name in "${!BG_PID[@]}"; do
    kill -TERM -- "-${BG_PID[$name]}" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
RUN_START=$(date +%s.%N)

# timed KEY COMMAND...: runs COMMAND in a subshell and writes its exit status,
# start and end to $WORK/KEY.end and the CPU seconds (user + system) of all
# it ran to $WORK/KEY.cpu; exits with COMMAND's status. A test stage's counts
# go to $WORK/KEY.counts (scripts/test-counts.py writes them there).
timed() {
  local key=$1
  shift
  (
    set +e
    export QRN_TEST_COUNTS="$WORK/$key.counts"
    t0=$(date +%s.%N)
    (set -e; "$@")
    rc=$?
    t1=$(date +%s.%N)
    times >"$WORK/$key.times"
    tail -n 1 "$WORK/$key.times" | tr -d 's' | awk '{
      total = 0
      for (i = 1; i <= 2; i++) { split($i, p, "m"); total += p[1] * 60 + p[2] }
      printf "%.1f\n", total }' >"$WORK/$key.cpu"
    echo "$rc $t0 $t1" >"$WORK/$key.end"
    exit "$rc"
  )
}

# record KEY LABEL: prints and keeps the summary line of a finished stage;
# returns its exit status.
record() {
  local key=$1 label=$2 rc t0 t1 cpu line
  read -r rc t0 t1 <"$WORK/$key.end"
  cpu=$(cat "$WORK/$key.cpu")
  line=$(awk -v t0="$t0" -v t1="$t1" -v c="$cpu" -v n="$label" \
    'BEGIN { printf "%-48s %6.0f s wall %7.0f s CPU", n, t1 - t0, c }')
  if [ -s "$WORK/$key.counts" ]; then line+="  $(cat "$WORK/$key.counts")"; fi
  if ((rc != 0)); then
    echo "==== FAILED: $label (exit $rc)"
    return "$rc"
  fi
  echo "==== done: $line"
  SUMMARY+=("$line")
}

stage_key() { tr -c 'A-Za-z0-9\n' '_' <<<"$1"; }

# stage NAME COMMAND...: runs one stage and records its wall and CPU time.
stage() {
  local name=$1 key
  shift
  key=$(stage_key "$name")
  echo
  echo "==== $name ($(date +%T))"
  set +e
  timed "$key" "$@"
  set -e
  record "$key" "$name"
}

# bg_stage NAME NICENESS COMMAND...: starts a stage in the background, in a
# process group of its own, at a lower priority (a higher niceness). Its
# output goes to a log that bg_wait prints. Without OVERLAP, it runs the
# stage at once, and bg_wait has nothing to wait for.
# With BG_AFTER naming another background stage, the stage starts when that
# one has ended (its wall time counts from then).
bg_stage() {
  local name=$1 niceness=$2 key after_key="" after_pid=""
  shift 2
  if ((!OVERLAP)); then
    stage "$name" "$@"
    return
  fi
  key=$(stage_key "$name")
  echo
  if [ -n "${BG_AFTER:-}" ]; then
    after_key=$(stage_key "$BG_AFTER")
    after_pid=${BG_PID[$BG_AFTER]}
    echo "==== $name: started in the background after $BG_AFTER, nice $niceness ($(date +%T))"
  else
    echo "==== $name: started in the background, nice $niceness ($(date +%T))"
  fi
  set -m
  (
    set +m
    renice -n "$niceness" -p "$BASHPID" >/dev/null
    if [ -n "$after_pid" ]; then
      while [ ! -f "$WORK/$after_key.end" ] && kill -0 "$after_pid" 2>/dev/null; do sleep 1; done
    fi
    timed "$key" "$@" >"$WORK/$key.log" 2>&1
  ) &
  BG_PID[$name]=$!
  set +m
}

# For wait_reporting: the last "[done/all]" step in a build's LOG; the
# CTest tests done in its LOG.
build_step_text() {
  local step
  step=$(tail -n 20 "$1" 2>/dev/null | grep -o '^\[[0-9]*/[0-9]*\]' | tail -n 1 || true)
  echo "${step:+build step $step, }still running"
}
tests_done_text() { echo "$(grep -cE '^ *[0-9]+/[0-9]+ +Test +#' "$1" || true) tests done"; }

# bg_wait NAME: waits for a background stage, prints its output and records
# its wall time (start to end) and CPU time; fails if the stage failed.
# Meanwhile, every minute, how far it is: a build's last "[done/all]" step.
bg_wait() {
  local name=$1 key pid
  ((OVERLAP)) || return 0
  key=$(stage_key "$name")
  echo
  echo "==== $name: waiting for it ($(date +%T))"
  pid=${BG_PID[$name]}
  wait_reporting "$pid" "build_step_text $(printf %q "$WORK/$key.log")" "$WORK/$key.end"
  wait "$pid" || true
  unset "BG_PID[$name]"
  cat "$WORK/$key.log"
  [ -f "$WORK/$key.end" ] || { echo "==== FAILED: $name (no result)"; return 1; }
  record "$key" "$name (background)"
}

# ---- the stages --------------------------------------------------------------

build_gcc() {
  # Product flags for the library; the tests' own code is not optimised.
  # The lists of test folders and files are always given, so that one left
  # in the cache (by a run on fewer cores) does not cut the suite.
  local tests=(-DQRN_TESTS=OFF)
  if ((PLAIN_SUITE)); then
    tests=(-DQRN_TESTS=ON -DQRN_TEST_DIRS= -DQRN_TEST_FILES= -DQRN_TEST_COMPILE_OPTIONS=-O0)
  elif [ -n "$SANITIZER_SKIPS" ]; then
    tests=(-DQRN_TESTS=ON "-DQRN_TEST_FILES=$SANITIZER_SKIPS" -DQRN_TEST_COMPILE_OPTIONS=-O0)
  fi
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "${tests[@]}" \
    -DQRN_BENCH="$( ((BENCH)) && echo ON || echo OFF)" \
    -DQRN_UNITY_BATCH="$UNITY_BATCH" "${LINK_FLAGS[@]}" >/dev/null
  cmake --build build -j"$JOBS"
}

# ctest_counted ARGS...: runs the CTest tests of build/ and prints how many
# ran, passed, were skipped and failed; meanwhile, every minute, how many
# are done. CTest's own output (build/ctest.log) is printed in full only
# when a test failed.
ctest_counted() {
  local rc=0 log=build/ctest.log pid
  rm -f build/ctest-results.xml
  ctest --test-dir build -j"$JOBS" --timeout 300 --output-on-failure \
    --output-junit "$ROOT/build/ctest-results.xml" "$@" >"$log" 2>&1 &
  pid=$!
  wait_reporting "$pid" "tests_done_text $(printf %q "$log")"
  wait "$pid" || rc=$?
  if ((rc != 0)); then cat "$log"; fi
  python3 scripts/test-counts.py build/ctest-results.xml
  return "$rc"
}

test_gcc() {
  ctest_counted
}

# The tests of the files in SANITIZER_SKIPS, from the g++ build (the install
# check is a stage of its own there).
test_gcc_sanitizer_skips() {
  ctest_counted -E '^Install\.'
}

# Docs.RequestReferenceIsCurrent, for a g++ build without the tests (where
# CTest has it, it runs there).
check_request_reference() {
  cmake --build build --target qrn_request_reference
  cmake -DGENERATOR=build/docs/qrn_request_reference -DCOMMITTED="$ROOT/docs/requests.md" \
    -DFRESH=build/docs/requests.md.fresh -DBUILD_DIR=build -P docs/check_requests_doc.cmake
}

build_asan() {
  # One build serves the sanitizer suite and the fuzzers: the library at -O1
  # with ASan, UBSan and coverage instrumentation, the tests at -O0.
  CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -gline-tables-only" "-DCMAKE_C_FLAGS_DEBUG=-O1 -gline-tables-only" \
    -DQRN_SANITIZE=address,undefined -DQRN_FUZZ=ON -DQRN_BENCH=OFF \
    -DQRN_TEST_COMPILE_OPTIONS=-O0 -DQRN_UNITY_BATCH="$UNITY_BATCH" "${LINK_FLAGS[@]}" >/dev/null
  cmake --build build-asan -j"$JOBS"
}

test_asan() {
  # One process per test source file (its suites), so that the leak check at
  # each exit sees only what that file's tests left behind. A process per
  # test costs a second of start-up each under the sanitizers, and even one
  # per suite spends a quarter of the stage starting and ending processes.
  # The longest files start first, so that the short ones fill the end on
  # every core.
  ASAN_OPTIONS=detect_leaks=1 scripts/run-suites.sh build-asan/tests/quarnkit_tests "$JOBS" 900 tests/slow-suites
}

# Runs one fuzzer for FUZZ_SECONDS on its seeds and a corpus of its own;
# its exit status goes to build-asan/<target>.rc.
fuzz_one() {
  local f=$1 name rc=0
  name=$(basename "$f")
  local dirs=("build-asan/corpus/$name")
  mkdir -p "${dirs[0]}"
  [ -d "fuzz/seeds/$name" ] && dirs+=("fuzz/seeds/$name")
  nice -n 5 "$f" -max_total_time="$FUZZ_SECONDS" -max_len=4096 -print_final_stats=1 "${dirs[@]}" \
    >"build-asan/$name.log" 2>&1 || rc=$?
  echo "$rc" >"build-asan/$name.rc"
}

# fuzz_start TARGET...: runs the fuzzers, a third more at once than there
# are cores (at least one more), and waits for them: the eleven targets then
# take as many rounds of FUZZ_SECONDS as seven did one per core (1 on 8
# cores, 2 on 4, 3 on 3, 4 on 2), each with a little less processor time.
fuzz_start() {
  local slots=$((JOBS + (JOBS + 2) / 3)) f
  for f in "$@"; do
    while (($(jobs -rp | wc -l) >= slots)); do wait -n || true; done
    fuzz_one "$f" &
  done
  wait
}

# For wait_reporting: how many of the N fuzzers named have ended and how
# many run.
fuzz_progress_text() {
  local n=$1 name started=0 ended=0
  shift
  for name in "$@"; do
    [ -f "build-asan/$name.log" ] && started=$((started + 1))
    [ -f "build-asan/$name.rc" ] && ended=$((ended + 1))
  done
  echo "$ended of $n fuzzers done, $((started - ended)) running"
}

fuzz_all() {
  local targets=() names=() failed=0 f name pid rc
  for f in build-asan/fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    targets+=("$f")
    names+=("$(basename "$f")")
  done
  for name in "${names[@]}"; do rm -f "build-asan/$name.log" "build-asan/$name.rc"; done
  fuzz_start "${targets[@]}" &
  pid=$!
  # Meanwhile, every minute, how many are done.
  wait_reporting "$pid" "fuzz_progress_text ${#names[@]} ${names[*]}"
  wait "$pid" || true
  for name in "${names[@]}"; do
    local log="build-asan/$name.log"
    rc=$(cat "build-asan/$name.rc" 2>/dev/null || echo "none")
    if [ "$rc" = 0 ]; then
      # The final status line: coverage (edges), features, corpus, speed.
      local done_line
      done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true)
      printf '  %-18s %s\n' "$name" "$(sed -E 's/^#([0-9]+)[[:space:]]+DONE[[:space:]]+/runs: \1 /' <<<"$done_line")"
    else
      echo "  $name FAILED (exit status: $rc):"
      tail -n 60 "$log"
      failed=1
    fi
  done
  return "$failed"
}

# The test folders of the ThreadSanitizer build.
TSAN_DIRS="gateway;utils;communication;commands;logging;init;test;tools;generated;interfaces;customconnections;motion;stream;dto;message_router"

# tsan_list PROGRAM JSON: lists the concurrency tests (TSAN_FILTER) of a test
# program into JSON, with each test's source file.
tsan_list() {
  ASAN_OPTIONS=detect_leaks=0 TSAN_OPTIONS="suppressions=$ROOT/tests/tsan.supp" \
    "$1" --gtest_list_tests --gtest_filter="$TSAN_FILTER" --gtest_output=json:"$2" >/dev/null
}

# tsan_tests JSON [FILES]: prints the concurrency tests of a listing that
# are in the folders TSAN_DIRS, one "Suite.Name" a line, sorted; with FILES,
# their source files (below tests/), joined by ";", instead. Fails when a
# test's source is not a test file there (then the folders are built whole).
tsan_tests() {
  python3 - "$1" "$TSAN_DIRS" "${2:-}" <<'PY'
import json, os, sys

listing, dirs, files = sys.argv[1], sys.argv[2].split(";"), sys.argv[3]
tests = os.path.realpath("tests") + os.sep
names, sources = set(), set()
for suite in json.load(open(listing))["testsuites"]:
    for test in suite["testsuite"]:
        source = os.path.realpath(test["file"])
        if not source.startswith(tests):
            sys.exit(f"{test['file']}: not below tests/")
        source = source[len(tests):]
        if source.split(os.sep)[0] not in dirs:
            continue
        if not source.endswith("_test.cpp"):
            sys.exit(f"{source}: not a test file")
        names.add(suite["name"] + "." + test["name"])
        sources.add(source)
print(";".join(sorted(sources)) if files else "\n".join(sorted(names)))
PY
}

build_tsan() {
  # With CHECK_INCLUDES, without unity batches (QRN_UNITY=OFF), so that a
  # source that leans on the includes of its batch neighbours fails to build
  # here, and with every test file of its folders. Else only the files of
  # its folders that have concurrency tests are built (about half of them),
  # as the listing of the sanitizer build's test program names them (when
  # this run has built it before); the concurrency tests of the build are
  # then checked to be the same.
  local unity=(-DQRN_UNITY_BATCH="$UNITY_BATCH") files=""
  if ((CHECK_INCLUDES)); then
    unity=(-DQRN_UNITY=OFF)
  elif ((ASAN_BUILT)) && tsan_list build-asan/tests/quarnkit_tests build-asan/tsan-list.json &&
    files=$(tsan_tests build-asan/tsan-list.json files) && [ -n "$files" ]; then
    echo "the test files with concurrency tests: $(tr ';' '\n' <<<"$files" | wc -l)"
  else
    echo "(the test files with concurrency tests are not known: all of their folders are built)"
    files=""
  fi
  CC=clang CXX=clang++ cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -gline-tables-only" "-DCMAKE_C_FLAGS_DEBUG=-O1 -gline-tables-only" \
    -DQRN_SANITIZE=thread -DQRN_BENCH=OFF -DQRN_TEST_COMPILE_OPTIONS=-O0 \
    "${unity[@]}" "${LINK_FLAGS[@]}" "-DQRN_TEST_DIRS=$TSAN_DIRS" "-DQRN_TEST_FILES=$files" >/dev/null
  cmake --build build-tsan -j"$JOBS" --target quarnkit_tests quarnkit
  if [ -n "$files" ]; then
    tsan_list build-tsan/tests/quarnkit_tests build-tsan/tsan-list.json
    if ! diff <(tsan_tests build-asan/tsan-list.json) <(tsan_tests build-tsan/tsan-list.json) >build-tsan/tsan-list.diff; then
      echo "FAILED: the concurrency tests of the ThreadSanitizer build differ from those of its folders (<: missing):"
      cat build-tsan/tsan-list.diff
      return 1
    fi
    echo "the ThreadSanitizer build has all $(tsan_tests build-tsan/tsan-list.json | wc -l) concurrency tests of its folders"
  fi
}

# The concurrency tests mostly wait on their peers and clocks: they run in
# TSAN_SHARDS processes at once (gtest's shards), each with its own log. The
# log of a failed shard is printed in full; of the others only the counts
# (their skips by reason).
TSAN_SHARDS=3
test_tsan() {
  local i pids=() failed=0 reports=()
  for ((i = 0; i < TSAN_SHARDS; i++)); do
    rm -f "build-tsan/shard-$i.xml"
    reports+=("build-tsan/shard-$i.xml")
    GTEST_TOTAL_SHARDS=$TSAN_SHARDS GTEST_SHARD_INDEX=$i tsan_shard "$ROOT/build-tsan/shard-$i.xml" \
      >"build-tsan/shard-$i.log" 2>&1 &
    pids+=($!)
  done
  for ((i = 0; i < TSAN_SHARDS; i++)); do
    if ! wait "${pids[i]}"; then
      echo "  shard $i of $TSAN_SHARDS FAILED (its log, build-tsan/shard-$i.log):"
      cat "build-tsan/shard-$i.log"
      failed=1
    fi
  done
  python3 scripts/test-counts.py "${reports[@]}"
  return "$failed"
}

# The concurrency tests: those that run under ThreadSanitizer.
TSAN_FILTER='*Concurren*:*ReopenEnds*:StoppedOpenings.*:*Wakeup*:*Thread*:*Async*:*TokenMap*:*ReadLoop*:*Pipe*:*CloseChannel*:*Event*:*RequestManager*:*RequestsOverTransports*:*StreamTransports*:*SerialPortLayer*:*Log*:*Binary*:*AsciiConnections*:*CustomTransport*:*InterfaceManager*:*AxisGroups*:*WorkerGroup*:*MessageOrdering*:*CloseUnderABatchFlood*:*RouterThatStopsReading*:*SplitLists*:*CloudLinksClosedWhileMessagesArrive*:CloudLink.*'

# tsan_shard REPORT: runs this process's shard of the concurrency tests.
tsan_shard() {
  TSAN_OPTIONS="halt_on_error=1 suppressions=$ROOT/tests/tsan.supp" timeout 1200 build-tsan/tests/quarnkit_tests --gtest_brief=1 \
    --gtest_output=xml:"$1" \
    --gtest_filter="$TSAN_FILTER"
}

if ((CHECK_INCLUDES)); then TSAN_STAGE="build: clang TSan, each source on its own"; else TSAN_STAGE="build: clang TSan"; fi
start_tsan_build() {
  ((CHECK_INCLUDES)) ||
    echo "(on $JOBS cores the ThreadSanitizer build uses unity batches: sources are not checked one by one; QRN_CHECK_INCLUDES=1 does)"
  bg_stage "$TSAN_STAGE" 10 build_tsan
}

stage "packages" scripts/deps.sh
# Set once this run's clang ASan build is done.
ASAN_BUILT=0
# From the first suite on, the other builds fill the processor time the
# suites leave.
if ((PLAIN_SUITE)); then
  stage "build: g++" build_gcc
  bg_stage "build: clang ASan+UBSan+fuzzing" 5 build_asan
  start_tsan_build
  stage "test suite" test_gcc
  bg_wait "build: clang ASan+UBSan+fuzzing"
else
  echo "(on $JOBS cores the suite runs under the sanitizers only, but for the tests that skip there, which run from the g++ build; QRN_PLAIN_SUITE=1 runs all of it from the g++ build too)"
  stage "build: clang ASan+UBSan+fuzzing" build_asan
  ASAN_BUILT=1
  # One build at a time beside the suite: side by side, four compilers
  # shared two cores with the tests, and each build took about 40 % more
  # processor time than alone.
  bg_stage "$GCC_STAGE" 5 build_gcc
  BG_AFTER=$GCC_STAGE start_tsan_build
fi
stage "test suite under ASan+UBSan" test_asan
if ((!PLAIN_SUITE)); then
  bg_wait "$GCC_STAGE"
  if [ -n "$SANITIZER_SKIPS" ]; then
    stage "sanitizer-skipped tests (g++ build)" test_gcc_sanitizer_skips
  else
    stage "request reference check" check_request_reference
  fi
  # The suite of the g++ build runs this as one of its tests.
  stage "install check" scripts/check-install.sh build build-asan/tests/quarnkit_tests
fi
bg_wait "$TSAN_STAGE"
# The concurrency tests mostly wait: the fuzzers (at a lower priority) run
# beside them.
bg_stage "concurrency tests under TSan" 0 test_tsan
stage "fuzzing (${FUZZ_SECONDS} s per target)" fuzz_all
bg_wait "concurrency tests under TSan"

echo
if ((OVERLAP)); then
  echo "==== stage times on $JOBS cores (background stages overlap the others)"
else
  echo "==== stage times on $JOBS cores"
fi
printf '  %s\n' "${SUMMARY[@]}"
awk -v t0="$RUN_START" -v t1="$(date +%s.%N)" 'BEGIN { printf "  total %.0f s (%d min %02d s)\n", t1 - t0, (t1 - t0) / 60, (t1 - t0) % 60 }'
echo "==== all checks passed"
