#!/usr/bin/env bash
# The web server under siege and under load: the process's memory with hundreds
# of idle connections, the dashboard's request among hundreds of idle, trickling
# and slow-reading connections (http_hold.py), then /api/latest throughput with wrk.
# The server polls 20 simulated sensors meanwhile.
#
# usage: http_bench.sh [sensor program [sensor-sim program]]
#   (defaults: build/sensor/sensor, build/tools/sensor-sim)
# environment: DURATION (wrk seconds, 10), CONNECTIONS (8), THREADS (2),
#   BEFORE_RPS (throughput to compare with, 28000), IDLE (500), TRICKLING (200),
#   SLOW (200), PROBES (500), KEEP=1 keeps the directory.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
sensor=$(realpath "${1:-$here/../build/sensor/sensor}")
sim=$(realpath "${2:-$here/../build/tools/sensor-sim}")
duration=${DURATION:-10}
connections=${CONNECTIONS:-8}
threads=${THREADS:-2}
before_rps=${BEFORE_RPS:-28000}
# shellcheck source=bench/site.sh
source "$here/site.sh"
port=$(free_port)
gateway_port=$(free_port)

command -v wrk >/dev/null || { echo "wrk is missing (apt-get install wrk)" >&2; exit 1; }
[ -x "$sensor" ] || { echo "no sensor program at $sensor" >&2; exit 1; }
[ -x "$sim" ] || { echo "no sensor-sim program at $sim" >&2; exit 1; }

dir=$(mktemp -d /tmp/sensor-http-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  if [ "${KEEP:-0}" = 1 ]; then echo "kept $dir"; else rm -rf "$dir"; fi
}
trap cleanup EXIT

"$sim" --port "$gateway_port" --slaves 1-20 >"$dir/sim.log" 2>&1 &
pids+=($!)
sensor_list=$(for i in $(seq 20); do printf '%s{"slave_id":%d,"name":"S%d"}' "$([ "$i" -gt 1 ] && echo ,)" "$i" "$i"; done)
cat > "$dir/config.json" <<JSON
{"modbus_servers":[{"name":"bench","ip":"127.0.0.1","port":$gateway_port,"scale_temp":0.1,"scale_humi":0.1,
 "sensors":[$sensor_list]}],
 "auth":{"username":"bench","password":"bench"},"web":{"port":$port},"read_interval_sec":5}
JSON
(cd "$dir" && exec "$sensor" >"$dir/stdout.log" 2>"$dir/stderr.log") &
server=$!
pids+=("$server")
for _ in $(seq 400); do
  grep -q "S20 (ID:20) 温度" "$dir/stderr.log" 2>/dev/null && break
  sleep 0.05
done
grep -q "S20 (ID:20) 温度" "$dir/stderr.log" || { echo "the server did not read its sensors" >&2; tail "$dir/stderr.log" >&2; exit 1; }

/usr/bin/python3 "$here/http_hold.py" "$port" "$server" bench:bench \
  "${IDLE:-500}" "${TRICKLING:-200}" "${SLOW:-200}" "${PROBES:-500}"

# Throughput last, so that the memory figures above are of the plain setting.
auth="Authorization: Basic $(printf bench:bench | base64)"
out=$(wrk -t"$threads" -c"$connections" -d"${duration}s" --latency -H "$auth" "http://127.0.0.1:$port/api/latest")
rps=$(awk '/^Requests\/sec/ { print $2 }' <<<"$out")
p99=$(awk '$1 == "99%" { print $2 }' <<<"$out")
errors=$(awk '/Non-2xx|Socket errors/' <<<"$out")
printf 'GET /api/latest, wrk %s threads %s connections %s s: %s req/s (%.2f x %s), p99 %s\n' \
  "$threads" "$connections" "$duration" "$rps" "$(awk "BEGIN { print $rps / $before_rps }")" "$before_rps" "$p99"
[ -z "$errors" ] || echo "wrk: $errors"
