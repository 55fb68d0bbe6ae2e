#!/usr/bin/env bash
# Runs the browser tests (scripts/e2e.sh) several times in a row on a few CPUs that
# stress-ng keeps busy at the same time, to show that no test depends on the machine's
# speed. Prints each run's result and duration; exits non-zero if any run failed.
# Usage: scripts/e2e-load.sh [RUNS [CPUS]]   (defaults: 3 runs on CPUs 0,1)
set -euo pipefail

runs="${1:-3}"
cpus="${2:-0,1}"
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

if ! command -v stress-ng >/dev/null; then
  echo "e2e-load: stress-ng is missing (apt-get install stress-ng)" >&2
  exit 1
fi
# One busy worker per CPU of the set.
workers="$(taskset -c "$cpus" nproc)"
taskset -c "$cpus" stress-ng --cpu "$workers" --quiet >/dev/null 2>&1 &
stress=$!
trap 'kill "$stress" 2>/dev/null; wait "$stress" 2>/dev/null || true' EXIT

failed=0
for run in $(seq 1 "$runs"); do
  log="$(mktemp --suffix=.e2e.log)"
  start=$SECONDS
  if taskset -c "$cpus" bash "$repo/scripts/e2e.sh" >"$log" 2>&1; then
    echo "run $run on CPUs $cpus, each kept busy by stress-ng: passed in $((SECONDS - start)) s"
    rm -f "$log"
  else
    echo "run $run on CPUs $cpus, each kept busy by stress-ng: FAILED in $((SECONDS - start)) s, log in $log"
    grep '^not ok' "$log" || true
    failed=1
  fi
done
exit "$failed"
