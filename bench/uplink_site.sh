# shellcheck shell=bash
# Sourced by the uplink's benchmarks, after site.sh: a site of simulated gateways
# whose server publishes to a Mosquitto broker of its own, and a subscriber that
# keeps its session across the broker's restarts.

# uplink_site_begin SIM SENSORS PER_GATEWAY PERIOD: a temporary directory (dir,
# removed at the exit unless KEEP=1) with the site's simulated gateways and its
# config.json polling every PERIOD seconds, and free ports for the broker
# (broker_port) and the web server (web_port). Today's backup is put in place, so
# that no backup runs during the measurement.
uplink_site_begin() {
  dir=$(mktemp -d)
  site_pids=()
  server=""
  trap uplink_site_end EXIT
  broker_port=$(free_port)
  web_port=$(free_port)
  site_period=$4
  make_site "$1" "$dir" "$2" "$3" "$web_port"
  mkdir -p "$dir/backup" && : > "$dir/backup/data-$(date +%F).db"
}

uplink_site_end() {
  [ -n "$server" ] && kill "$server" 2>/dev/null
  kill "${site_pids[@]}" "${subscriber_pid:-}" "${broker_pid:-}" 2>/dev/null || true
  wait 2>/dev/null || true
  if [ "${KEEP:-}" = 1 ]; then echo "kept $dir"; else rm -rf "$dir"; fi
}

# configure_uplink yes|no: the site's config.json with its period, with or without
# an mqtt block for the broker (topic prefix bench/site).
configure_uplink() {
  /usr/bin/python3 - "$dir/config.json" "$broker_port" "$site_period" "$1" <<'PY'
import json, sys
path, port, period, mqtt = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "yes"
c = json.load(open(path))
c["read_interval_sec"] = period
c.pop("mqtt", None)
if mqtt:
    c["mqtt"] = {"host": "127.0.0.1", "port": port, "topic_prefix": "bench/site"}
json.dump(c, open(path, "w"), ensure_ascii=False)
PY
  chmod 600 "$dir/config.json"
}

# start_server SENSOR: the server in the site's directory, its log appended to
# server.log; sets server. stop_server: SIGTERM, and waits.
start_server() { (cd "$dir" && exec "$1" >>"$dir/server.log" 2>&1) & server=$!; }
stop_server() { kill -TERM "$server"; wait "$server" 2>/dev/null || true; server=""; }
# metric NAME: its value in the server's /metrics.
metric() { curl -s -u bench:bench "http://127.0.0.1:$web_port/metrics" | awk -v m="$1" '$1 == m {print $2}'; }
# wait_backlog_sent SENSORS: waits (at most 20 minutes) until the server is
# connected and no more than one reading per sensor waits for the broker.
wait_backlog_sent() {
  local waiting
  for _ in $(seq 2400); do
    sleep 0.5
    waiting=$(metric sensor_uplink_backlog_readings)
    [ "$(metric sensor_uplink_connected)" = 1 ] && [ -n "$waiting" ] && [ "$waiting" -le "$1" ] && return 0
  done
  return 1
}

# start_broker: starts mosquitto on broker_port, as the user running this (not the
# mosquitto user it switches to when started by root), with a configuration in dir
# that keeps sessions and queued messages there across a restart (written at its
# stop) and queues without limit for a subscriber that is away; sets broker_pid.
start_broker() {
  cat > "$dir/mosquitto.conf" <<CONF
listener $broker_port 127.0.0.1
user $(id -un)
allow_anonymous true
persistence true
persistence_location $dir/
max_queued_messages 0
log_dest file $dir/mosquitto.log
CONF
  /usr/sbin/mosquitto -c "$dir/mosquitto.conf" &
  broker_pid=$!
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$broker_port") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "mosquitto did not start:" >&2
  cat "$dir/mosquitto.log" >&2
  return 1
}

# stop_broker: stops the broker, which writes its sessions to disk.
stop_broker() {
  kill "$broker_pid" 2>/dev/null || true
  wait "$broker_pid" 2>/dev/null || true
}

# start_subscriber CLIENT_ID OUT TOPIC...: a persistent session at QoS 1 whose
# messages, "<topic> <payload>" a line, are appended to OUT; it reconnects by itself
# after a broker's restart. Sets subscriber_pid.
start_subscriber() {
  local id=$1 out=$2
  shift 2
  local topics=()
  for t in "$@"; do topics+=(-t "$t"); done
  mosquitto_sub -p "$broker_port" -i "$id" -c -q 1 -v "${topics[@]}" >>"$out" 2>/dev/null &
  subscriber_pid=$!
}
