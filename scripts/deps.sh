#!/usr/bin/env bash
# Installs the Debian packages (Debian 12) the build needs, when they are
# missing. Safe to run again.
#
#   scripts/deps.sh           what the tests need too: clang and its
#                             sanitizer runtime, GoogleTest, Node and the
#                             Node test peers (npm ci in tests/peers), ...
#   scripts/deps.sh example   only what builds the library, the simulator
#                             and the examples (scripts/run-example.sh)
set -euo pipefail

case "${1:-tests}" in
  example) TESTS=0 ;;
  tests) TESTS=1 ;;
  *)
    echo "usage: $0 [example|tests]" >&2
    exit 2
    ;;
esac

# The library, the simulator and the examples.
PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache binutils
  libbson-dev nlohmann-json3-dev libpcre2-dev libssl-dev libsqlite3-dev libcurl4-openssl-dev
  libboost-dev libldns-dev uuid-dev liblapacke-dev libmodbus-dev
)
if ((TESTS)); then
  PACKAGES+=(
    clang libclang-rt-14-dev lld
    libgtest-dev libbenchmark-dev
    python3 python3-bson openssl
    locales
    iproute2
  )
  # Node and npm run the test peers; a machine that already has them (from
  # another source than Debian's packages) keeps its own.
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    PACKAGES+=(nodejs npm)
  fi
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The Node test peers (message router, MQTT broker, mDNS responder), pinned by
# their lock file.
PEERS="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/peers"
if ((TESTS)) && [ -f "$PEERS/package-lock.json" ] && [ ! -d "$PEERS/node_modules" ]; then
  # npm's own output only when it fails.
  log=$(mktemp)
  if ! (cd "$PEERS" && npm ci --no-audit --no-fund) >"$log" 2>&1; then
    cat "$log"
    rm -f "$log"
    echo "FAILED: npm ci in tests/peers" >&2
    exit 1
  fi
  rm -f "$log"
  echo "Node test peers: packages installed in tests/peers/node_modules"
fi
