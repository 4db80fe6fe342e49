#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds the library and runs every check:
# the test suite, the same suite under AddressSanitizer + UBSan, the
# concurrency tests under ThreadSanitizer and a bounded run of each fuzzer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

JOBS=$(nproc)
FUZZ_SECONDS=${QRN_FUZZ_SECONDS:-45}
export CCACHE_DIR=${CCACHE_DIR:-$PWD/.cache/ccache}
export CTEST_OUTPUT_ON_FAILURE=1

step() { echo; echo "==== $* ($(date +%T))"; }

step "build and test"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$JOBS"
ctest --test-dir build -j"$JOBS" --timeout 300 --output-on-failure

step "AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQRN_SANITIZE=address,undefined \
  -DQRN_BENCH=OFF >/dev/null
cmake --build build-asan -j"$JOBS"
# One process per test, so that the leak check at each exit sees only what
# that test left behind.
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan -j"$JOBS" --timeout 600 --output-on-failure

step "ThreadSanitizer (concurrency tests)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQRN_SANITIZE=thread \
  -DQRN_BENCH=OFF "-DQRN_TEST_DIRS=gateway;utils;communication;commands;logging;init;test;tools;interfaces;customconnections" >/dev/null
cmake --build build-tsan -j"$JOBS" --target quarnkit_tests quarnkit
TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/tsan.supp" timeout 1200 build-tsan/tests/quarnkit_tests --gtest_brief=1 \
  --gtest_filter='*Concurren*:*Thread*:*Async*:*TokenMap*:*ReadLoop*:*Pipe*:*CloseChannel*:*Event*:*RequestManager*:*RequestsOverTransports*:*StreamTransports*:*SerialPortLayer*:*Log*:*Binary*:*AsciiConnections*:*CustomTransport*:*InterfaceManager*'

step "fuzzing (${FUZZ_SECONDS}s per target)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQRN_FUZZ=ON -DQRN_TESTS=OFF -DQRN_BENCH=OFF -DQRN_SANITIZE=address,undefined >/dev/null
cmake --build build-fuzz -j"$JOBS" --target $(cd fuzz && ls fuzz_*.cpp | sed 's/\.cpp$//')
for f in build-fuzz/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  dirs=("build-fuzz/corpus/$name")
  mkdir -p "${dirs[0]}"
  [ -d "fuzz/seeds/$name" ] && dirs+=("fuzz/seeds/$name")
  "$f" -max_total_time="$FUZZ_SECONDS" -max_len=4096 -print_final_stats=1 "${dirs[@]}" \
    > "build-fuzz/$name.log" 2>&1 || { tail -n 60 "build-fuzz/$name.log"; exit 1; }
  tail -n 8 "build-fuzz/$name.log"
done

step "all checks passed"
