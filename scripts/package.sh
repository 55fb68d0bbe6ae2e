#!/usr/bin/env bash
# Builds the Debian packages of sensor: amd64 and armhf (32-bit ARMv7 boards), and
# checks each with lintian, which fails the script on any error.
# Usage: scripts/package.sh [amd64|armhf]...   (default: both)
# The build directories are build-release and build-release-armhf, configured here
# for Release when they do not exist; an existing one is built as it is configured
# (scripts/test.sh builds build-release), so that nothing is compiled twice. The
# packages land in dist/.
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
  if [ -f "$dir/CMakeCache.txt" ]; then
    build_type="$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$dir/CMakeCache.txt")"
    if [ "$build_type" != Release ]; then
      echo "$dir is configured for the build type '$build_type'; a package is made of a Release build" >&2
      exit 1
    fi
  else
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "${toolchain[@]}"
  fi
  # Everything the package installs: the programs and the manual pages.
  cmake --build "$dir" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
  rm -f "$dir"/sensor_*_"$arch".deb
  (cd "$dir" && cpack -G DEB)
  deb="$(ls "$dir"/sensor_*_"$arch".deb)"
  lintian --fail-on error "$deb"
  cp "$deb" dist/
done
ls -l dist/
