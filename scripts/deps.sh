#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the examples need,
# when they are missing. Safe to run again.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache binutils
  clang libclang-rt-14-dev lld
  libgtest-dev libbenchmark-dev
  libbson-dev nlohmann-json3-dev libpcre2-dev libssl-dev libsqlite3-dev libcurl4-openssl-dev
  python3 python3-bson openssl
  locales
  libpaho-mqtt-dev libldns-dev uuid-dev liblapacke-dev libmodbus-dev
  iproute2
)
# Node and npm run the test peers; a machine that already has them (from
# another source than Debian's packages) keeps its own.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  PACKAGES+=(nodejs npm)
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
if [ -f "$PEERS/package-lock.json" ] && [ ! -d "$PEERS/node_modules" ]; then
  (cd "$PEERS" && npm ci --no-audit --no-fund)
fi
