#!/usr/bin/env bash
# Installs the pinned npm modules and copies the two chart scripts that the dashboard
# loads into the ./static directory of a run directory. Only the chart scripts are
# installed unless --dev asks for the test tools too (playwright-core, axe-core).
# Usage: scripts/static.sh [--dev] RUN_DIR
set -euo pipefail

dev=0
if [ "${1:-}" = "--dev" ]; then
  dev=1
  shift
fi
if [ $# -ne 1 ]; then
  echo "usage: $0 [--dev] RUN_DIR" >&2
  exit 2
fi

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
run_dir="$1"

cd "$repo"
# npm ci wipes node_modules first, which would pull the modules from under a running test;
# skip it when every locked module needed is installed at its locked version.
installed_as_locked() {
  node -e '
    const fs = require("fs");
    const lock = JSON.parse(fs.readFileSync("package-lock.json", "utf8"));
    for (const [path, entry] of Object.entries(lock.packages)) {
      if (!path || (entry.dev && process.argv[1] !== "1")) continue;
      const pkg = JSON.parse(fs.readFileSync(path + "/package.json", "utf8"));
      if (pkg.version !== entry.version) process.exit(1);
    }
  ' "$dev" 2>/dev/null
}
if ! installed_as_locked; then
  if [ "$dev" = 1 ]; then
    npm ci --no-audit --no-fund --loglevel=error
  else
    npm ci --omit=dev --no-audit --no-fund --loglevel=error
  fi
fi

mkdir -p "$run_dir/static"
cp node_modules/chart.js/dist/chart.umd.min.js "$run_dir/static/chart.umd.min.js"
cp node_modules/chartjs-plugin-annotation/dist/chartjs-plugin-annotation.min.js \
   "$run_dir/static/chartjs-plugin-annotation.min.js"
