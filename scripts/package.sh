#!/usr/bin/env bash
# Builds the Debian packages of sensor: amd64 and armhf (32-bit ARMv7 boards).
# Usage: scripts/package.sh [amd64|armhf]...   (default: both)
# The packages land in dist/.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"

arches=("$@")
[ ${#arches[@]} -gt 0 ] || arches=(amd64 armhf)

bash scripts/setup.sh test
# The chart scripts are installed from node_modules.
bash scripts/static.sh "$(mktemp -d)"

mkdir -p dist
for arch in "${arches[@]}"; do
  case "$arch" in
    amd64) dir=build-release; toolchain=() ;;
    armhf) dir=build-release-armhf; toolchain=(-DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake) ;;
    *) echo "unknown architecture: $arch" >&2; exit 2 ;;
  esac
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "${toolchain[@]}"
  cmake --build "$dir" -j"$(nproc)" --target sensor
  (cd "$dir" && cpack -G DEB)
  cp "$dir"/sensor_*_"$arch".deb dist/
done
ls -l dist/
