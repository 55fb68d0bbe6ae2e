# shellcheck shell=bash
# Sourced by the benchmarks of the web API: a server on a realistic database in a
# directory of its own. Needs sqlite3.

# api_site_begin SENSOR NAME: checks for sqlite3 and the program, makes the
# directory of the run (dir, /tmp/sensor-NAME-XXXXXX) and, at exit, stops the
# server of api_site and removes the directory (KEEP=1 keeps it).
api_site_begin() {
  command -v sqlite3 >/dev/null || { echo "sqlite3 is missing (apt-get install sqlite3)" >&2; exit 1; }
  [ -x "$1" ] || { echo "no sensor program at $1" >&2; exit 1; }
  dir=$(mktemp -d "/tmp/sensor-$2-XXXXXX")
  api_pid=""
  trap api_site_end EXIT
}

api_site_end() {
  if [ -n "$api_pid" ]; then
    kill "$api_pid" 2>/dev/null || true
    wait "$api_pid" 2>/dev/null || true
  fi
  if [ "${KEEP:-0}" = 1 ]; then echo "kept $dir"; else rm -rf "$dir"; fi
}

# api_site SENSOR DIR PORT: writes DIR/config.json (SENSORS sensors, 20 by default,
# on a gateway at a closed loopback port, so that the collection cycle fails at once
# and adds nothing; the login bench/bench), fills DIR/data.db with gen_api_db.sh
# (SENSORS, DAYS, INTERVAL), starts SENSOR in DIR on PORT with its output in
# DIR/stdout.log and DIR/stderr.log, and returns once the server has summed the
# rollups and run its retention. Sets api_pid to the server's process id; returns 1
# when the rollups did not get ready.
api_site() {
  local sensor=$1 dir=$2 port=$3
  local sensors=${SENSORS:-20} here start end rows list
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  list=$(for i in $(seq "$sensors"); do printf '%s{"slave_id":%d,"name":"S%d"}' "$([ "$i" -gt 1 ] && echo ,)" "$i" "$i"; done)
  cat > "$dir/config.json" <<JSON
{"modbus_servers":[{"name":"bench","ip":"127.0.0.2","port":1,"sensors":[$list]}],
 "auth":{"username":"bench","password":"bench"},"web":{"port":$port},"read_interval_sec":10}
JSON
  chmod 600 "$dir/config.json"

  echo "generating: ${sensors} sensors x ${DAYS:-30} days at ${INTERVAL:-10} s"
  start=$(date +%s.%N)
  "$here/gen_api_db.sh" "$sensor" "$dir"
  end=$(date +%s.%N)
  rows=$(sqlite3 "$dir/data.db" "SELECT count(*) FROM sensor_data")
  printf 'generated %s rows in %s s, %s MB\n' "$rows" "$(awk "BEGIN { printf \"%.1f\", $end - $start }")" \
    "$(( $(stat -c %s "$dir/data.db") / 1048576 ))"

  (cd "$dir" && exec "$sensor" >"$dir/stdout.log" 2>"$dir/stderr.log") &
  api_pid=$!
  for _ in $(seq 400); do
    grep -q "Web 服务启动在" "$dir/stderr.log" 2>/dev/null && break
    sleep 0.05
  done
  # Ranges of 3 days and more come from the rollups only once the server has them.
  # Rows added while the trigger exists are summed as they come; a file that had rows
  # before it has them summed at first start, which the server logs when done.
  rollups_pending() {
    [ "$(sqlite3 "$dir/data.db" "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'rollup_build'")" != 0 ]
  }
  for _ in $(seq 3600); do
    grep -qE "汇总已生成|生成汇总失败" "$dir/stderr.log" && break
    rollups_pending || break
    sleep 0.5
  done
  local build_lines="生成小时和每日汇总|汇总已生成|生成汇总失败|创建汇总表失败"
  if grep -qE "$build_lines" "$dir/stderr.log"; then
    grep -E "$build_lines" "$dir/stderr.log" | sed 's/^/server: /'
  else
    echo "server: no rollup build needed (the trigger summed the rows as they were generated)"
  fi
  if rollups_pending; then
    echo "the rollups are not ready; the history ranges would measure the plain statements" >&2
    return 1
  fi
  # The retention run at start-up scans the whole table; measure after it.
  for _ in $(seq 1200); do
    grep -q "已清理" "$dir/stderr.log" && break
    sleep 0.1
  done
  grep "已清理" "$dir/stderr.log" | sed 's/^/server: /' || echo "server: no retention line seen"
  kill -0 "$api_pid" 2>/dev/null || { echo "the server has exited:" >&2; tail "$dir/stderr.log" >&2; return 1; }
}
