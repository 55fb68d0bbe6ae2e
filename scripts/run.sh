#!/usr/bin/env bash
# Installs what is needed, builds sensor and runs it.
#
# With a configuration of your own in run/config.json, sensor runs in run/ and
# keeps its data.db there. Without one, a demo runs in run/demo/: two simulated
# gateways (sensor-sim) and a configuration in which one sensor crosses its limit,
# a freezer crosses its limits below zero and one sensor goes silent now and then,
# so alarms and interruptions show up within minutes.
# Ctrl-C stops everything.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"

bash scripts/setup.sh run
# Without the tests, which need GoogleTest, a tool of scripts/test.sh.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build build -j"$(nproc)" --target sensor sensor-sim

run_dir="$repo/run"
demo=0
if [ ! -f "$run_dir/config.json" ]; then
  demo=1
  run_dir="$repo/run/demo"
fi
mkdir -p "$run_dir"
bash scripts/static.sh "$run_dir"

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Starts a simulated gateway and waits until it listens.
start_simulator() {
  local log="$1"
  shift
  build/tools/sensor-sim "$@" >"$log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do
    grep -q "listening on" "$log" && return 0
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  echo "the simulator did not start:" >&2
  cat "$log" >&2
  exit 1
}

if [ "$demo" = 1 ]; then
  if [ ! -f "$run_dir/config.json" ]; then
    password="$(openssl rand -hex 6)"
    # Mode 0600, as the server writes it: it holds the passwords.
    (umask 077 && sed "s/@PASSWORD@/$password/" scripts/demo-config.json >"$run_dir/config.json")
  fi
  # Gateway 1: sensors 1 and 2 drift around 20-30 °C; sensor 2's upper limit is 24 °C.
  start_simulator "$run_dir/sim-1.log" --port 15502 --slaves 1-2
  # Gateway 2: sensor 3 answers; sensor 4 answers for two minutes, then keeps silent for three, over and over;
  # sensor 5 is a freezer drifting around -18 °C, across its limits of -16.5 and -19.5 °C now and then.
  start_simulator "$run_dir/sim-2.log" --port 15503 --slaves 3-5 --outage 4=120,180 --drift-around 5=-18,60
fi

# Best effort, for the message only: the web port and, for the demo, the login.
setting() {
  node -e '
    const lower = (v) => Array.isArray(v) ? v.map(lower) : (v && typeof v === "object")
      ? Object.fromEntries(Object.entries(v).map(([k, x]) => [k.toLowerCase(), lower(x)])) : v;
    try {
      const c = lower(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")));
      const v = process.argv[2].split(".").reduce((o, k) => (o || {})[k], c);
      if (v !== undefined && v !== null) console.log(v);
    } catch (e) {}
  ' "$run_dir/config.json" "$1"
}
port="$(setting web.port)"
echo
echo "sensor is starting in $run_dir"
echo "dashboard: http://localhost:${port:-8081}/"
if [ "$demo" = 1 ]; then
  echo "demo login: $(setting auth.username) / $(setting auth.password)"
fi
echo "Ctrl-C stops it."
echo

cd "$run_dir"
"$repo/build/sensor/sensor" &
pids+=($!)
wait "${pids[-1]}"
