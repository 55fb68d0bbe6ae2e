#!/usr/bin/env bash
# The dashboard in headless Chromium (bench/dashboard.js): first a site of 20
# simulated sensors read every 10 s with 30 days of readings (bytes on the wire,
# accessibility, phone layout), then the demo's configuration of scripts/run.sh
# (every sensor shown and settable). Prints the figures beside those measured
# before the overview, the compression and the validators.
# usage: bench/dashboard.sh [sensor [sensor-sim]]   environment: MINUTES (2), the
# time the page stays open for each per-hour figure
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
sensor="$(realpath "${1:-$repo/build/sensor/sensor}")"
sim="$(realpath "${2:-$repo/build/tools/sensor-sim}")"
minutes="${MINUTES:-2}"
# shellcheck source=bench/site.sh
source "$repo/bench/site.sh"

work="$(mktemp -d)"
site_pids=()
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  for p in "${site_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# start_server DIR: runs the server in DIR and waits until it serves.
start_server() {
  (cd "$1" && exec "$sensor" >"$1/server.log" 2>&1) &
  server_pid=$!
  for _ in $(seq 600); do
    grep -q "Web 服务启动在" "$1/server.log" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "the server did not start:" >&2
  cat "$1/server.log" >&2
  return 1
}

stop_server() {
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}

site="$work/site"
mkdir -p "$site"
port="$(free_port)"
make_site "$sim" "$site" 20 5 "$port"
sed -i 's/"read_interval_sec":1/"read_interval_sec":10/' "$site/config.json"
echo "filling 30 days of readings of 20 sensors..."
KEY_PREFIX=127.0.0.1: bash "$repo/bench/gen_api_db.sh" "$sensor" "$site"
bash "$repo/scripts/static.sh" --dev "$site"
start_server "$site"
node "$repo/bench/dashboard.js" "http://127.0.0.1:$port" bench bench --minutes "$minutes"
stop_server

demo="$work/demo"
mkdir -p "$demo"
port="$(free_port)"
gw1="$(free_port)"
gw2="$(free_port)"
sed -e 's/@PASSWORD@/bench/' -e "s/\"port\": 8081/\"port\": $port/" -e "s/\"port\": 15502/\"port\": $gw1/" \
    -e "s/\"port\": 15503/\"port\": $gw2/" "$repo/scripts/demo-config.json" >"$demo/config.json"
"$sim" --port "$gw1" --slaves 1-2 >"$demo/sim-1.log" 2>&1 &
site_pids+=($!)
"$sim" --port "$gw2" --slaves 3-5 >"$demo/sim-2.log" 2>&1 &
site_pids+=($!)
bash "$repo/scripts/static.sh" "$demo"
start_server "$demo"
node "$repo/bench/dashboard.js" "http://127.0.0.1:$port" admin bench --demo
