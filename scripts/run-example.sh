#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds the library, starts the simulated
# device chain and runs the example host program, which loads libquarnkit.so
# and drives the chain through the library's C boundary.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh example
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQRN_TESTS=OFF -DQRN_BENCH=OFF >/dev/null
cmake --build build -j"$(nproc)" --target host_example quarnkit_sim qrn_device_db_fixture

# The chain prints the address it listens on; it ends when its standard
# input closes, and is stopped on any exit of this script. Device 1 is a
# two-axis controller with a linear and a rotary stage, device 2 a one-axis
# integrated stage with streams and PVT sequences; both are products of the
# device-database fixture.
out=$(mktemp)
coproc SIM { exec build/sim/quarnkit_sim --tcp --devices 2 --axes 2 --motion-ms 300 \
  --product 1:mixed-controller --product 2:stream-stage >"$out"; }
trap 'exec {SIM[1]}>&- 2>/dev/null || true; kill "$SIM_PID" 2>/dev/null || true; wait "$SIM_PID" 2>/dev/null || true; rm -f "$out"' EXIT
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/^listening tcp 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$out")
  [ -n "$port" ] && break
  sleep 0.05
done
if [ -z "$port" ]; then
  echo "the simulated device chain did not start" >&2
  exit 1
fi
echo "simulated device chain on 127.0.0.1:$port"
build/examples/host_example build/libquarnkit.so "$port" build/device_db_fixture.sqlite
