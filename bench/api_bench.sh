#!/usr/bin/env bash
# Throughput and latency of the web API on a realistic database, each endpoint
# beside the time its SELECT takes in the sqlite3 shell on the same file; then the
# history ranges answered from the rollups beside the plain statements they replaced.
#
# usage: api_bench.sh [sensor program]   (default: build/sensor/sensor)
# environment: SENSORS, DAYS, INTERVAL (see gen_api_db.sh), DURATION (wrk seconds,
#   10), CONNECTIONS (8), THREADS (2), PORT (a free one), KEEP=1 keeps the directory.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
sensor=$(realpath "${1:-$here/../build/sensor/sensor}")
duration=${DURATION:-10}
connections=${CONNECTIONS:-8}
threads=${THREADS:-2}
# shellcheck source=bench/site.sh
source "$here/site.sh"
port=${PORT:-$(free_port)}
key="127.0.0.2:1"

command -v wrk >/dev/null || { echo "wrk is missing (apt-get install wrk)" >&2; exit 1; }
# shellcheck source=bench/api_site.sh
source "$here/api_site.sh"
api_site_begin "$sensor" api-bench
api_site "$sensor" "$dir" "$port"

auth="Authorization: Basic $(printf bench:bench | base64)"
day=$(sqlite3 "$dir/data.db" "SELECT date('now','localtime','-3 days')")

# sqlite3 shell time of one statement in ms: the real time of a second run, so that
# the cache is as warm as the server's.
sql_ms() {
  sqlite3 "$dir/data.db" <<SQL | awk '/^Run Time/ { t = $4 } END { printf "%.0f", t * 1000 }'
.output /dev/null
$1;
.timer on
$1;
SQL
}

recent="SELECT timestamp, temperature, humidity FROM sensor_data WHERE sensor_key = '$key' AND timestamp >= datetime('now', 'localtime', '-1 day') ORDER BY timestamp ASC"
hourly() { echo "SELECT strftime('%Y-%m-%d %H:00:00', timestamp) as hour, AVG(temperature) as avg_temp, AVG(humidity) as avg_humi FROM sensor_data WHERE sensor_key = '$key' AND timestamp >= datetime('now', 'localtime','-$1 days') GROUP BY hour ORDER BY hour ASC"; }
daily() { echo "SELECT strftime('%Y-%m-%d', timestamp) as day, AVG(temperature) as avg_temp, AVG(humidity) as avg_humi FROM sensor_data WHERE sensor_key = '$key' AND timestamp >= datetime('now', 'localtime','-$1 days') GROUP BY day ORDER BY day ASC"; }
dayquery="SELECT timestamp, temperature, humidity FROM sensor_data WHERE sensor_key = '$key' AND date(timestamp) = '$day' ORDER BY timestamp ASC"
alarms="SELECT id, alarm_type, threshold, current_value, start_time, end_time, duration, mail_sent FROM alarm_log WHERE sensor_key = '$key' ORDER BY start_time DESC LIMIT 5"

printf '\nwrk: %s threads, %s connections, %s s per endpoint\n' "$threads" "$connections" "$duration"
printf '%-56s %10s %10s %10s %10s %10s %12s\n' "endpoint" "req/s" "lat avg" "lat p99" "bytes" "alone" "sqlite3 ms"
# Single-client latency and shell time of each endpoint, by path, for the comparison below.
declare -A alone_of sql_ms_of
run() {
  local path=$1 sql=$2
  local single bytes out rps avg p99 alone ms="-"
  # One connection, one request at a time: the figure to set beside the shell's.
  single=$(wrk -t1 -c1 -d2s --timeout 60s -H "$auth" "http://127.0.0.1:$port$path")
  alone=$(awk '$1 == "Latency" && NF >= 4 { print $2; exit }' <<<"$single")
  # Bytes per answer, headers included, from "N requests in T, S read".
  bytes=$(awk '/requests in/ {
      size = $5; unit = size; sub(/[0-9.]+/, "", size); sub(/[A-Za-z]+,?$/, "", unit)
      m = size ~ /^GB/ ? 2^30 : size ~ /^MB/ ? 2^20 : size ~ /^KB/ ? 2^10 : 1
      if ($1 > 0) printf "%.0f", unit * m / $1 }' <<<"$single")
  out=$(wrk -t"$threads" -c"$connections" -d"${duration}s" --timeout 60s --latency -H "$auth" "http://127.0.0.1:$port$path")
  rps=$(awk '/^Requests\/sec/ { print $2 }' <<<"$out")
  avg=$(awk '$1 == "Latency" && NF >= 4 { print $2; exit }' <<<"$out")
  p99=$(awk '$1 == "99%" { print $2 }' <<<"$out")
  if grep -q "Non-2xx" <<<"$out"; then rps="$rps!"; fi
  [ -n "$sql" ] && ms=$(sql_ms "$sql")
  printf '%-56s %10s %10s %10s %10s %10s %12s\n' "$path" "$rps" "$avg" "$p99" "$bytes" "$alone" "$ms"
  alone_of[$path]=$alone
  sql_ms_of[$path]=$ms
}
run "/api/latest" ""
run "/api/servers" ""
run "/api/sensors-status" ""
run "/api/recent?sensor_key=$key" "$recent"
run "/api/history-range?sensor_key=$key&days=7" "$(hourly 7)"
run "/api/history-range?sensor_key=$key&days=30" "$(hourly 30)"
run "/api/history-range?sensor_key=$key&days=365" "$(daily 365)"
run "/api/history-day?sensor_key=$key&date=$day" "$dayquery"
run "/api/alarms?sensor_key=$key" "$alarms"
echo "(req/s with ! had answers other than 2xx)"

printf '\n/api/history-range from the rollups against the plain statement it replaced (goal: at most 5 %%)\n'
printf '%-6s %20s %20s %8s\n' "days" "server ms, 1 client" "plain sqlite3 ms" "ratio"
for days in 30 365; do
  path="/api/history-range?sensor_key=$key&days=$days"
  # wrk writes latencies as 850.00us, 1.23ms, 1.02s or 2.00m.
  awk -v days="$days" -v lat="${alone_of[$path]}" -v plain="${sql_ms_of[$path]}" 'BEGIN {
    unit = lat; sub(/^[0-9.]+/, "", unit)
    ms = lat * (unit == "us" ? 0.001 : unit == "s" ? 1000 : unit == "m" ? 60000 : 1)
    ratio = plain > 0 ? sprintf("%.2f %%", 100 * ms / plain) : "-"
    printf "%-6s %20.2f %20s %8s\n", days, ms, plain, ratio }'
done
