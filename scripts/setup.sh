#!/usr/bin/env bash
# Installs every Debian package that building, running and testing sensor needs,
# including the ARMv7 (armhf) cross toolchain, its libraries and the emulator
# that runs the ARM build's tests. Safe to run again: apt-get runs only when
# something is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libmicrohttpd-dev nlohmann-json3-dev libsqlite3-dev libcurl4-openssl-dev libssl-dev
  libgtest-dev libgmock-dev
  sqlite3 socat openssl ca-certificates tzdata
  python3-pymodbus python3-serial-asyncio python3-aiosmtpd
  prometheus
  wrk nodejs chromium fonts-wqy-microhei fonts-noto-color-emoji
  g++-arm-linux-gnueabihf qemu-user-static
  libsqlite3-dev:armhf libcurl4-openssl-dev:armhf libmicrohttpd-dev:armhf libssl-dev:armhf libgtest-dev:armhf
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Debian's npm comes apart from nodejs; other node builds carry their own.
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  dpkg --print-foreign-architectures | grep -qx armhf || $sudo dpkg --add-architecture armhf
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
