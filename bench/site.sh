# shellcheck shell=bash
# Sourced by the benchmarks that run the real server: a site of simulated
# gateways on loopback and its config.json.

# A TCP port on 127.0.0.1 that was free a moment ago.
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# start_simulator SIM LOG ARG...: starts sensor-sim SIM with the arguments, its output
# in LOG, appends its process id to the array site_pids and sets sim_port to the port
# it listens on once it says so; fails when it does not within 5 s.
start_simulator() {
  local sim=$1 log=$2
  shift 2
  "$sim" "$@" >"$log" 2>&1 &
  site_pids+=($!)
  for _ in $(seq 100); do
    grep -q "listening on" "$log" 2>/dev/null && break
    sleep 0.05
  done
  sim_port=$(sed -n 's/.*listening on [^:]*:\([0-9]*\).*/\1/p' "$log")
  [ -n "$sim_port" ] || { echo "simulator $log did not start:" >&2; cat "$log" >&2; return 1; }
}

# make_site SIM DIR SENSORS PER_GATEWAY WEB_PORT: starts simulated gateways of
# PER_GATEWAY sensors each (sensor-sim SIM, logs in DIR), appends their process ids
# to the array site_pids, sets site_gateways to their number, and writes DIR/config.json: the sensors polled every
# second, the login bench/bench. Slave ids are numbered on across gateways so that
# the keys (127.0.0.1:id) differ; each simulator picks a free port and says which.
make_site() {
  local sim=$1 dir=$2 sensors=$3 per_gateway=$4 web_port=$5
  local gateways="" gw=0 first last list
  for first in $(seq 1 "$per_gateway" "$sensors"); do
    gw=$((gw + 1))
    last=$(( first + per_gateway - 1 < sensors ? first + per_gateway - 1 : sensors ))
    start_simulator "$sim" "$dir/sim-$gw.log" --port 0 --slaves "$first-$last" || return 1
    list=$(for i in $(seq "$first" "$last"); do printf '%s{"slave_id":%d,"name":"传感器 %d"}' "$([ "$i" -gt "$first" ] && echo ,)" "$i" "$i"; done)
    gateways+="${gateways:+,
 }{\"name\":\"网关$gw\",\"ip\":\"127.0.0.1\",\"port\":$sim_port,\"scale_temp\":0.1,\"scale_humi\":0.1,\"sensors\":[$list]}"
  done
  # shellcheck disable=SC2034  # read by the scripts that source this file
  site_gateways=$gw
  cat > "$dir/config.json" <<JSON
{"modbus_servers":[$gateways],
 "auth":{"username":"bench","password":"bench"},"web":{"port":$web_port},"read_interval_sec":1}
JSON
}
