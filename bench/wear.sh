#!/usr/bin/env bash
# Flash wear and CPU of the whole server per stored reading: the real server polls
# simulated gateways on loopback from its start to an orderly stop (TERM), on the
# disk (under /var/tmp, not tmpfs), and its own resource usage at its exit gives the
# bytes it caused to be written and its CPU time, so that the last commit at the stop
# counts. The cases:
#   - 20 sensors (5 gateways) every 5 s, 150 s, on a new data.db;
#     with LONG=1 also the same for 30 minutes;
#   - 200 sensors (8 gateways) every 10 s, 180 s, on a data.db holding two days of
#     their history (3.5 million rows);
#   - 1,000 sensors (32 gateways) every 10 s, 180 s, on a data.db holding two days of
#     their history (17 million rows); then again for 150 s while a client asks for
#     one sensor's 30-day history (/api/history-range) 200 times, 0.5 s apart, from
#     20 s after the start (apart, since the requests may make the server commit more
#     often).
#
# How it counts:
# - taken: the server's log lines of a reading ("[gateway] name (ID:n) 温度=...");
# - stored: rows added to sensor_data (ids beyond the largest before the start);
# - B/reading: write_bytes of the server process (ru_oublock x 512 from wait4 by
#   bench/wear_rusage.py) over the stored readings. Linux counts a page when it is
#   made dirty, so a page written again before the kernel wrote it back counts once;
#   the file system's own journal is not counted;
# - ms CPU/reading: user + system CPU of the server process over the stored readings
#   (its start and its idle threads included: about 40 ms and 0.4 ms a second here);
# - p99: of the history requests (bench/wear_latency.py), in ms; the median and the
#   worst are printed below the table.
#
# The histories are built once per server schema (bench/wear_history.sh) and kept in
# CACHE (/var/tmp/sensor-bench-cache) as <sensors>-<days>d-<schema hash>.db; each run
# copies its file into a fresh directory. A cache file older than 20 days is built
# again, so that the retention of 30 days deletes nothing at the start. Building takes
# about 45 s for the 200 sensors (340 MB) and 5 to 6 minutes for the 1,000 (1.8 GB)
# on a 15-core x86-64 machine; each run takes its seconds and a few more (the copy of
# the 1,000's file about 20 s), so the whole script about 18 minutes with the cache,
# 24 without it, 48 with LONG=1.
#
# usage: wear.sh [sensor program [sensor-sim program]]
#   (defaults: build/sensor/sensor, build/tools/sensor-sim; take a Release build)
# environment: LONG=1 adds the 30-minute run; CASES picks cases by their sensors
#   (e.g. CASES="20 1000"); CACHE; KEEP=1 keeps each run's directory.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
sensor=$(realpath "${1:-$here/../build/sensor/sensor}")
sim=$(realpath "${2:-$here/../build/tools/sensor-sim}")
cache=${CACHE:-/var/tmp/sensor-bench-cache}
cases=${CASES:-20 200 1000}

command -v sqlite3 >/dev/null || { echo "sqlite3 is missing (apt-get install sqlite3)" >&2; exit 1; }
[ -x "$sensor" ] || { echo "no sensor program at $sensor" >&2; exit 1; }
[ -x "$sim" ] || { echo "no sensor-sim program at $sim" >&2; exit 1; }
# shellcheck source=bench/site.sh
source "$here/site.sh"

dir=""
server=""
wrapper=""
client=""
site_pids=()
stop_site() {
  # The server first, so that it does not log connection failures of the simulators.
  if [ -n "$server" ]; then kill -KILL "$server" 2>/dev/null || true; server=""; fi
  for p in $wrapper $client; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  wrapper=""
  client=""
  for p in "${site_pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  site_pids=()
  if [ -n "$dir" ]; then
    if [ "${KEEP:-0}" = 1 ]; then echo "kept $dir"; else rm -rf "$dir"; fi
  fi
  dir=""
}
trap stop_site EXIT
trap 'exit 130' INT TERM

# wear_site DIR SENSORS PER_GATEWAY WEB_PORT INTERVAL: simulated gateways of
# PER_GATEWAY sensors each, gateway g on 127.0.1.g with slaves 1 to PER_GATEWAY
# (the keys of bench/wear_history.sh), their process ids appended to site_pids, and
# DIR/config.json: the sensors read every INTERVAL seconds, the login bench/bench.
wear_site() {
  local dir=$1 sensors=$2 per_gateway=$3 web_port=$4 interval=$5
  local gateways="" gw=0 count list
  for first in $(seq 0 "$per_gateway" $((sensors - 1))); do
    gw=$((gw + 1))
    count=$(( sensors - first < per_gateway ? sensors - first : per_gateway ))
    start_simulator "$sim" "$dir/sim-$gw.log" --host "127.0.1.$gw" --port 0 --slaves "1-$count" || return 1
    list=$(for i in $(seq "$count"); do printf '%s{"slave_id":%d,"name":"传感器 %d"}' "$([ "$i" -gt 1 ] && echo ,)" "$i" $((first + i)); done)
    gateways+="${gateways:+,
 }{\"name\":\"网关$gw\",\"ip\":\"127.0.1.$gw\",\"port\":$sim_port,\"scale_temp\":0.1,\"scale_humi\":0.1,\"sensors\":[$list]}"
  done
  cat > "$dir/config.json" <<JSON
{"modbus_servers":[$gateways],
 "auth":{"username":"bench","password":"bench"},"web":{"port":$web_port},"read_interval_sec":$interval}
JSON
  chmod 600 "$dir/config.json"
}

# Starts the server in $dir under bench/wear_rusage.py, its log in $dir/server.log;
# sets server to its process id once it serves the web. The day's backup is there
# already (a file of its name in backup/), as on a server that made it at 03:00:
# the copy of the whole data.db is a daily cost, not one of the readings.
start_server() {
  mkdir -p "$dir/backup"
  touch "$dir/backup/data-$(date +%F).db"
  (cd "$dir" && exec /usr/bin/python3 "$here/wear_rusage.py" "$dir/server.pid" "$dir/rusage" "$sensor" \
     >"$dir/stdout.log" 2>"$dir/server.log") &
  wrapper=$!
  for _ in $(seq 1200); do
    [ -s "$dir/server.pid" ] && grep -q "Web 服务启动在" "$dir/server.log" 2>/dev/null && break
    sleep 0.05
  done
  server=$(cat "$dir/server.pid" 2>/dev/null || true)
  grep -q "Web 服务启动在" "$dir/server.log" 2>/dev/null || {
    echo "the server did not start; its log:" >&2
    tail -20 "$dir/server.log" >&2
    return 1
  }
}

# Stops the server with TERM and waits for its wrapper to record the usage.
stop_server() {
  kill -TERM "$server"
  for _ in $(seq 3000); do [ -s "$dir/rusage" ] && break; sleep 0.1; done
  [ -s "$dir/rusage" ] || { echo "the server did not stop within 300 s of TERM" >&2; return 1; }
  server=""
  wait "$wrapper" || true
  wrapper=""
}

# A data.db made by the server's first start (its schema), in $1.
empty_database() {
  local into=$1
  cat > "$into/config.json" <<JSON
{"modbus_servers":[{"name":"none","ip":"127.0.0.2","port":1,"sensors":[{"slave_id":1,"name":"S1"}]}],
 "auth":{"username":"bench","password":"bench"},"web":{"port":$(free_port)},"read_interval_sec":10}
JSON
  chmod 600 "$into/config.json"
  local saved=$dir
  dir=$into
  start_server
  stop_server
  dir=$saved
}

# history SENSORS PER_GATEWAY DAYS INTERVAL: prints the path of the cached history,
# building it first when it is missing or too old.
history_file() {
  local sensors=$1 per_gateway=$2 days=$3 interval=$4 scratch hash file began
  scratch=$(mktemp -d /var/tmp/sensor-wear-schema-XXXXXX)
  empty_database "$scratch" >&2
  hash=$(sqlite3 "$scratch/data.db" .schema | sha256sum | cut -c1-12)
  file="$cache/$sensors-${per_gateway}pg-${days}d-${interval}s-$hash.db"
  mkdir -p "$cache"
  if [ -n "$(find "$file" -mtime -20 2>/dev/null)" ]; then
    rm -rf "$scratch"
    echo "$file"
    return
  fi
  echo "building the history of $sensors sensors, $days days at $interval s: $file" >&2
  began=$(date +%s.%N)
  SENSORS=$sensors PER_GATEWAY=$per_gateway DAYS=$days INTERVAL=$interval \
    "$here/wear_history.sh" "$scratch/data.db" "$file.tmp"
  mv "$file.tmp" "$file"
  rm -rf "$scratch"
  printf 'built in %.0f s, %d MB\n' "$(awk "BEGIN { print $(date +%s.%N) - $began }")" $(( $(stat -c %s "$file") / 1048576 )) >&2
  echo "$file"
}

results=()
latency_lines=()

# run SENSORS PER_GATEWAY INTERVAL SECONDS DATABASE [asked]: one case, its row added
# to results. DATABASE: "new" (none yet: the server makes it), "made" (the one the
# server made at a first start, without readings) or the days of history it holds;
# "asked": a client asks for a sensor's 30-day history meanwhile.
run() {
  local sensors=$1 per_gateway=$2 interval=$3 seconds=$4 database=$5 asked=${6:-}
  local port before=0 taken stored code utime stime written p99="-" began source
  echo "$sensors sensors every $interval s for $seconds s, data.db: $database" >&2
  case $database in
    new|made) ;;
    *) source=$(history_file "$sensors" "$per_gateway" "$database" "$interval") ;;
  esac
  dir=$(mktemp -d "/var/tmp/sensor-wear-$sensors-XXXXXX")
  case $database in
    new) ;;
    made) empty_database "$dir" ;;
    *)
      cp "$source" "$dir/data.db"
      # Written back now, so that no page of the copy is still dirty when the server
      # writes it (which the kernel would not count).
      sync "$dir/data.db"
      before=$(sqlite3 "$dir/data.db" "SELECT coalesce(max(id), 0) FROM sensor_data")
      database="$database days${asked:+, 30-day history asked}"
      ;;
  esac
  port=$(free_port)
  wear_site "$dir" "$sensors" "$per_gateway" "$port" "$interval"
  began=$(date +%s.%N)
  start_server
  if [ -n "$asked" ]; then
    (sleep 20; exec /usr/bin/python3 "$here/wear_latency.py" "$port" "127.0.1.16:16" 30 200 0.5 "$dir/latency") &
    client=$!
  fi
  # In the background, so that INT and TERM end the script at once.
  sleep "$(awk "BEGIN { print $seconds - ($(date +%s.%N) - $began) }")" &
  wait $!
  if [ -n "$client" ]; then
    [ -e "$dir/latency" ] || echo "  the history requests did not end within the run" >&2
    kill "$client" 2>/dev/null || true
    wait "$client" 2>/dev/null || true
    client=""
  fi
  stop_server
  read -r code utime stime written < "$dir/rusage"
  [ "$code" = -15 ] || echo "  the server ended with status $code, not by its TERM" >&2
  taken=$(grep -c "温度=" "$dir/server.log" || true)
  stored=$(sqlite3 "$dir/data.db" "SELECT count(*) FROM sensor_data WHERE id > $before")
  if [ -s "$dir/latency" ]; then
    local failed p50 worst
    read -r failed p50 p99 worst < "$dir/latency"
    latency_lines+=("$sensors sensors: 30-day history of one sensor, 200 requests: median $p50 ms, p99 $p99 ms, worst $worst ms, $failed not answered 200")
  fi
  results+=("$(awk -v s="$sensors" -v i="$interval" -v t="$seconds" -v tk="$taken" -v st="$stored" \
    -v w="$written" -v u="$utime" -v sy="$stime" -v p="$p99" -v d="$database" 'BEGIN {
      printf "%7d %7s %7d %7d %7d %10.0f %13.3f %8s  %s", s, i " s", t, tk, st,
        st ? w / st : 0, st ? (u + sy) * 1000 / st : 0, p, d }')")
  stop_site
}

for c in $cases; do
  case $c in
    20) run 20 4 5 150 new
        run 20 4 5 150 made
        if [ "${LONG:-0}" = 1 ]; then run 20 4 5 1800 new; fi ;;
    200) run 200 25 10 180 2 ;;
    1000) run 1000 32 10 180 2
          run 1000 32 10 150 2 asked ;;
    *) echo "no case of $c sensors (20, 200, 1000)" >&2; exit 1 ;;
  esac
done

echo "sensors interval seconds   taken  stored  B/reading ms CPU/reading      p99  data.db"
printf '%s\n' "${results[@]}"
if [ ${#latency_lines[@]} -gt 0 ]; then printf '%s\n' "${latency_lines[@]}"; fi
