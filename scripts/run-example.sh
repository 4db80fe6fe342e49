#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds the library and runs the example host
# program, which loads libquarnkit.so and talks to it through its C boundary.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQRN_TESTS=OFF -DQRN_BENCH=OFF >/dev/null
cmake --build build -j"$(nproc)" --target host_example
build/examples/host_example build/libquarnkit.so
