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
before=${BEFORE:-60}
outage=${OUTAGE:-600}
command -v mosquitto_sub >/dev/null || { echo "mosquitto-clients is missing (scripts/setup.sh test)" >&2; exit 1; }
# shellcheck source=bench/site.sh
source "$here/site.sh"
# shellcheck source=bench/uplink_site.sh
source "$here/uplink_site.sh"

uplink_site_begin "$sim" "$sensors" "${PER_GATEWAY:-10}" "${PERIOD:-10}"
configure_uplink yes
start_broker
start_subscriber central "$dir/received.txt" 'bench/site/+/state' 'bench/site/+/backlog'
start_server "$sensor"
for _ in $(seq 100); do grep -q "MQTT 已连接" "$dir/server.log" 2>/dev/null && break; sleep 0.1; done
first_id=$(sqlite3 "$dir/data.db" "SELECT coalesce((SELECT reading_id FROM uplink_cursor), 0)")
echo "collecting for ${before} s, then the broker stops for ${outage} s"
sleep "$before"
stop_broker
sleep $((outage / 2))
kill -9 "$server"; wait "$server" 2>/dev/null || true
echo "server killed with SIGKILL and started again, $((outage / 2)) s into the outage"
start_server "$sensor"
sleep $((outage - outage / 2))
start_broker
back=$SECONDS
echo "broker back"
sleep 2
wait_backlog_sent "$sensors"
echo "backlog sent $((SECONDS - back)) s after the broker came back"
sleep 3
stop_server
sleep 2
/usr/bin/python3 "$here/uplink_check.py" "$dir/data.db" "$dir/received.txt" bench/site "$first_id"
