# shellcheck shell=bash
# Sourced by the benchmarks that run the real server: a site of simulated
# gateways on loopback and its config.json.

# A TCP port on 127.0.0.1 that was free a moment ago.
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# make_site SIM DIR SENSORS PER_GATEWAY WEB_PORT: starts simulated gateways of
# PER_GATEWAY sensors each (sensor-sim SIM, logs in DIR), appends their process ids
# to the array site_pids, sets site_gateways to their number, and writes DIR/config.json: the sensors polled every
# second, the login bench/bench. Slave ids are numbered on across gateways so that
# the keys (127.0.0.1:id) differ; each simulator picks a free port and says which.
make_site() {
  local sim=$1 dir=$2 sensors=$3 per_gateway=$4 web_port=$5
  local gateways="" gw=0 first last gport list
  for first in $(seq 1 "$per_gateway" "$sensors"); do
    gw=$((gw + 1))
    last=$(( first + per_gateway - 1 < sensors ? first + per_gateway - 1 : sensors ))
    "$sim" --port 0 --slaves "$first-$last" >"$dir/sim-$gw.log" 2>&1 &
    site_pids+=($!)
    for _ in $(seq 100); do
      grep -q "listening on" "$dir/sim-$gw.log" 2>/dev/null && break
      sleep 0.05
    done
    gport=$(sed -n 's/.*listening on [^:]*:\([0-9]*\).*/\1/p' "$dir/sim-$gw.log")
    [ -n "$gport" ] || { echo "simulator $gw did not start:" >&2; cat "$dir/sim-$gw.log" >&2; return 1; }
    list=$(for i in $(seq "$first" "$last"); do printf '%s{"slave_id":%d,"name":"传感器 %d"}' "$([ "$i" -gt "$first" ] && echo ,)" "$i" "$i"; done)
    gateways+="${gateways:+,
 }{\"name\":\"网关$gw\",\"ip\":\"127.0.0.1\",\"port\":$gport,\"scale_temp\":0.1,\"scale_humi\":0.1,\"sensors\":[$list]}"
  done
  # shellcheck disable=SC2034  # read by the scripts that source this file
  site_gateways=$gw
  cat > "$dir/config.json" <<JSON
{"modbus_servers":[$gateways],
 "auth":{"username":"bench","password":"bench"},"web":{"port":$web_port},"read_interval_sec":1}
JSON
}
