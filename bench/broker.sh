# shellcheck shell=bash
# Sourced by the uplink's benchmarks: a Mosquitto broker of their own on loopback
# and a subscriber that keeps its session across the broker's restarts.

# start_broker DIR PORT: starts mosquitto, as the user running this (not the
# mosquitto user it switches to when started by root), with a configuration in DIR that keeps
# sessions and queued messages in DIR across a restart (written at its stop) and
# queues without limit for a subscriber that is away; sets broker_pid.
start_broker() {
  local dir=$1 port=$2
  cat > "$dir/mosquitto.conf" <<CONF
listener $port 127.0.0.1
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
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "mosquitto did not start:" >&2
  cat "$dir/mosquitto.log" >&2
  return 1
}

# stop_broker: stops the broker started last, which writes its sessions to disk.
stop_broker() {
  kill "$broker_pid" 2>/dev/null || true
  wait "$broker_pid" 2>/dev/null || true
}

# start_subscriber PORT CLIENT_ID OUT TOPIC...: a persistent session at QoS 1 whose
# messages, "<topic> <payload>" a line, are appended to OUT; it reconnects by itself
# after a broker's restart. Sets subscriber_pid.
start_subscriber() {
  local port=$1 id=$2 out=$3
  shift 3
  local topics=()
  for t in "$@"; do topics+=(-t "$t"); done
  mosquitto_sub -p "$port" -i "$id" -c -q 1 -v "${topics[@]}" >>"$out" 2>/dev/null &
  subscriber_pid=$!
}
