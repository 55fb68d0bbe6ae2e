#!/usr/bin/env bash
# The uplink's backlog: a database holding one day of SENSORS sensors read every
# PERIOD seconds (100 and 10 s: 864,000 readings) beyond the uplink's cursor, as
# after a day without a broker. The server starts with its sensors on simulated
# gateways and a Mosquitto broker of its own, and sends the backlog while it goes on
# collecting. Prints how long the backlog took, how many backlog messages a
# subscriber received, whether any sensor missed a collection period meanwhile (a
# gap between two of its readings longer than 1.5 periods), and the server's
# resident memory with and without the uplink on that database (VmRSS after SETTLE
# seconds of collecting, and the peak VmHWM).
#
# usage: uplink_backlog.sh [sensor program [sensor-sim program]]
# environment: SENSORS (100), PER_GATEWAY (10), PERIOD (10), HOURS (24), SETTLE (60),
#   KEEP=1 keeps the directory.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
sensor=$(realpath "${1:-$here/../build/sensor/sensor}")
sim=$(realpath "${2:-$here/../build/tools/sensor-sim}")
sensors=${SENSORS:-100}
period=${PERIOD:-10}
hours=${HOURS:-24}
settle=${SETTLE:-60}
command -v sqlite3 >/dev/null || { echo "sqlite3 is missing (scripts/setup.sh test)" >&2; exit 1; }
command -v mosquitto_sub >/dev/null || { echo "mosquitto-clients is missing (scripts/setup.sh test)" >&2; exit 1; }
# shellcheck source=bench/site.sh
source "$here/site.sh"
# shellcheck source=bench/uplink_site.sh
source "$here/uplink_site.sh"
memory() { awk -v f="$1:" '$1 == f {print $2}' "/proc/$server/status"; }

uplink_site_begin "$sim" "$sensors" "${PER_GATEWAY:-10}" "$period"
# The schema, made by the server itself.
configure_uplink no
start_server "$sensor"
sleep 3
stop_server

echo "writing $((hours * 3600 / period * sensors)) readings of $sensors sensors (${hours} h at ${period} s) ..."
before=$(sqlite3 "$dir/data.db" "SELECT coalesce(max(id), 0) FROM sensor_data")
sqlite3 "$dir/data.db" <<SQL
BEGIN;
WITH RECURSIVE step(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM step WHERE i + 1 < $((hours * 3600 / period))),
     sensor(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM sensor WHERE n < $sensors)
INSERT INTO sensor_data(sensor_key, timestamp, temperature, humidity)
SELECT '127.0.0.1:' || n, datetime('now', 'localtime', '-$hours hours', '+' || (i * $period) || ' seconds'),
       20 + (i % 50) / 10.0, 50 + n % 10
FROM step, sensor ORDER BY i, n;
COMMIT;
SQL

# Without the uplink, on the same database: the memory to compare with.
start_server "$sensor"
sleep "$settle"
rss_without=$(memory VmRSS)
hwm_without=$(memory VmHWM)
stop_server
# The backlog: the day written above and the readings of the run without the uplink.
sqlite3 "$dir/data.db" "INSERT OR REPLACE INTO uplink_cursor(id, reading_id) VALUES(1, $before)"
rows=$(sqlite3 "$dir/data.db" "SELECT count(*) FROM sensor_data WHERE id > $before")

start_broker
start_subscriber central "$dir/received.txt" 'bench/site/+/backlog'
sleep 0.5
configure_uplink yes
started=$(date '+%F %T')
start_server "$sensor"
t0=$SECONDS
wait_backlog_sent "$sensors"
drain=$((SECONDS - t0))
hwm_with=$(memory VmHWM)
sleep "$settle"
rss_with=$(memory VmRSS)
ended=$(date '+%F %T')
stop_server
sleep 1
received=$(grep -c . "$dir/received.txt" || true)
gaps=$(sqlite3 "$dir/data.db" "
  WITH r AS (SELECT sensor_key, timestamp, lag(timestamp) OVER (PARTITION BY sensor_key ORDER BY timestamp) AS prev
             FROM sensor_data WHERE timestamp >= '$started' AND timestamp <= '$ended')
  SELECT count(*) FROM r WHERE prev IS NOT NULL AND (julianday(timestamp) - julianday(prev)) * 86400 > $period * 1.5")
taken=$(sqlite3 "$dir/data.db" "SELECT count(*) FROM sensor_data WHERE timestamp >= '$started' AND timestamp <= '$ended'")

echo "backlog: $rows readings, sent in ${drain} s ($((rows / (drain > 0 ? drain : 1))) a second)"
echo "backlog messages received: $received (the readings taken while it was sent go on the backlog topics too)"
echo "collection meanwhile: $taken readings, periods missed: $gaps"
echo "memory without the uplink: VmRSS $rss_without kB, VmHWM $hwm_without kB"
echo "memory with the uplink:    VmRSS $rss_with kB (after the backlog), VmHWM $hwm_with kB (while sending it)"
echo "the uplink adds: $((rss_with - rss_without)) kB resident, $((hwm_with - hwm_without)) kB at the peak"
