#!/usr/bin/env bash
# Installs the Debian packages that sensor needs. Safe to run again: apt-get runs
# only when something is missing.
#   scripts/setup.sh run   what building and running the server and its demo need
#   scripts/setup.sh test  that, and every tool of the tests and packages: the test
#                          peers (pymodbus, aiosmtpd, socat, Mosquitto, Prometheus), wrk,
#                          Chromium, the ARMv7 (armhf) cross toolchain, its libraries
#                          and the emulator that runs the ARM build's tests, and lintian
set -euo pipefail

run_packages=(
  build-essential cmake pkg-config
  libmicrohttpd-dev nlohmann-json3-dev libsqlite3-dev libcurl4-openssl-dev libssl-dev zlib1g-dev
  libsodium-dev libmosquitto-dev libsystemd-dev openssl ca-certificates tzdata nodejs scdoc
)
test_packages=(
  libgtest-dev libgmock-dev
  sqlite3 socat mosquitto mosquitto-clients
  python3-pymodbus python3-serial-asyncio python3-aiosmtpd
  prometheus
  wrk chromium fonts-wqy-microhei fonts-noto-color-emoji
  g++-arm-linux-gnueabihf qemu-user-static
  libsqlite3-dev:armhf libcurl4-openssl-dev:armhf libmicrohttpd-dev:armhf libssl-dev:armhf zlib1g-dev:armhf libsodium-dev:armhf
  libmosquitto-dev:armhf libsystemd-dev:armhf
  libgtest-dev:armhf
  lintian
)

case "${1:-}" in
  run) packages=("${run_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: $0 run|test" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Debian's npm comes apart from nodejs; other node builds carry their own.
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  if printf '%s\n' "${missing[@]}" | grep -q ':armhf$'; then
    dpkg --print-foreign-architectures | grep -qx armhf || $sudo dpkg --add-architecture armhf
  fi
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
