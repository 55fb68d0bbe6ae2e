#!/usr/bin/env bash
# Runs the browser tests of the login page and the dashboard: headless Chromium against the
# real sensor server and simulator. SENSOR_BIN and SENSOR_SIM_BIN name the programs when they
# are not at build/sensor/sensor and build/tools/sensor-sim.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"

export SENSOR_BIN="${SENSOR_BIN:-$repo/build/sensor/sensor}"
export SENSOR_SIM_BIN="${SENSOR_SIM_BIN:-$repo/build/tools/sensor-sim}"
for bin in "$SENSOR_BIN" "$SENSOR_SIM_BIN"; do
  if [ ! -x "$bin" ]; then
    echo "e2e: $bin is missing; build it first" >&2
    exit 1
  fi
done

# Installs the npm modules with the test tools (playwright-core, axe-core) the same way the
# run directory gets them.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
bash scripts/static.sh --dev "$scratch"

node --test tests/e2e/
