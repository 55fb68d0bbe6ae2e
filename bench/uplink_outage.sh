#!/usr/bin/env bash
# A broker outage with a crash in the middle: the server polls SENSORS simulated
# sensors every PERIOD seconds and publishes to a Mosquitto broker of its own; a
# subscriber with a persistent session (QoS 1) listens from the start. After
# BEFORE seconds the broker stops for OUTAGE seconds; halfway through, the server is
# killed with SIGKILL and started again on the same directory. Once the broker is
# back and the server's backlog is sent, the server is stopped and every reading it
# stored is looked for among the messages (bench/uplink_check.py): none may be
# missing, and per sensor they must arrive in time order (repeats allowed).
#
# usage: uplink_outage.sh [sensor program [sensor-sim program]]
# environment: SENSORS (20), PER_GATEWAY (10), PERIOD (10), BEFORE (60), OUTAGE (600),
#   KEEP=1 keeps the directory.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
sensor=$(realpath "${1:-$here/../build/sensor/sensor}")
sim=$(realpath "${2:-$here/../build/tools/sensor-sim}")
sensors=${SENSORS:-20}
per_gateway=${PER_GATEWAY:-10}
period=${PERIOD:-10}
before=${BEFORE:-60}
outage=${OUTAGE:-600}
command -v mosquitto_sub >/dev/null || { echo "mosquitto-clients is missing (scripts/setup.sh test)" >&2; exit 1; }
# shellcheck source=bench/site.sh
source "$here/site.sh"
# shellcheck source=bench/broker.sh
source "$here/broker.sh"

dir=$(mktemp -d)
site_pids=()
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null
  kill "${site_pids[@]}" "${subscriber_pid:-}" "${broker_pid:-}" 2>/dev/null || true
  wait 2>/dev/null || true
  if [ "${KEEP:-}" = 1 ]; then echo "kept $dir"; else rm -rf "$dir"; fi
}
trap cleanup EXIT

broker_port=$(free_port)
web_port=$(free_port)
make_site "$sim" "$dir" "$sensors" "$per_gateway" "$web_port"
/usr/bin/python3 - "$dir/config.json" "$broker_port" "$period" <<'PY'
import json, sys
path, port, period = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
c = json.load(open(path))
c["read_interval_sec"] = period
c["mqtt"] = {"host": "127.0.0.1", "port": port, "topic_prefix": "bench/site"}
json.dump(c, open(path, "w"), ensure_ascii=False)
PY
chmod 600 "$dir/config.json"
# Today's backup in place, so that no backup runs during the measurement.
mkdir -p "$dir/backup" && : > "$dir/backup/data-$(date +%F).db"

start_broker "$dir" "$broker_port"
start_subscriber "$broker_port" central "$dir/received.txt" 'bench/site/+/state' 'bench/site/+/backlog'
start_server() { (cd "$dir" && exec "$sensor" >>"$dir/server.log" 2>&1) & server=$!; }
metric() { curl -s -u bench:bench "http://127.0.0.1:$web_port/metrics" | awk -v m="$1" '$1 == m {print $2}'; }

start_server
for _ in $(seq 100); do grep -q "MQTT 已连接" "$dir/server.log" 2>/dev/null && break; sleep 0.1; done
first_id=$(sqlite3 "$dir/data.db" "SELECT reading_id FROM uplink_cursor")
echo "collecting for ${before} s, then the broker stops for ${outage} s"
sleep "$before"
stop_broker
sleep $((outage / 2))
kill -9 "$server"; wait "$server" 2>/dev/null || true
echo "server killed with SIGKILL and started again, $((outage / 2)) s into the outage"
start_server
sleep $((outage - outage / 2))
start_broker "$dir" "$broker_port"
back=$SECONDS
echo "broker back"
sleep 2
for _ in $(seq 1200); do
  waiting=$(metric sensor_uplink_backlog_readings)
  [ "$(metric sensor_uplink_connected)" = 1 ] && [ -n "$waiting" ] && [ "$waiting" -le "$sensors" ] && break
  sleep 0.5
done
echo "backlog sent $((SECONDS - back)) s after the broker came back"
sleep 3
kill -TERM "$server"; wait "$server" 2>/dev/null || true
server=""
sleep 2
/usr/bin/python3 "$here/uplink_check.py" "$dir/data.db" "$dir/received.txt" bench/site "$first_id"
