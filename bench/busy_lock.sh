#!/usr/bin/env bash
# The server while another program holds data.db's write lock: the server polls 10
# simulated sensors every second; the sqlite3 shell opens a transaction with
# BEGIN IMMEDIATE on data.db and keeps it open for HOLD (10) s; a dashboard asks
# /api/recent once meanwhile (in the background: it waits for the database). Then:
# (a) collection around the lock: the largest gap between two consecutive readings
#     of one sensor, and the collection periods missed (1 s periods in which a
#     sensor logged no reading), from PRE s before the lock to AFTER s after its
#     release;
# (b) whether every reading logged while the lock was held is in data.db, AFTER s
#     after the release, and again after an orderly stop (TERM commits everything
#     the server holds, so what is missing then is lost); the same for all the
#     readings of the run, since a failed commit may drop older ones too;
# (c) the latency of /api/latest, /metrics, / and a static file, each asked every
#     EVERY (0.05) s on a new connection, before and while the lock is held:
#     median, p99 and max per endpoint.
#
# How it measures:
# - The lock is the shell's: "BEGIN IMMEDIATE;" then ".shell sleep HOLD" inside
#   the same shell, then "COMMIT;", with ".shell date" before and after to stamp the
#   window. A second sqlite3 shell tries BEGIN IMMEDIATE with no time-out at three
#   moments of the window and must get "database is locked": the lock is checked,
#   not assumed.
# - The server's standard error goes through a pipe to a filter that stamps each
#   line with the time it arrived (the log prefix has whole seconds only); gaps
#   are taken between these stamps. A gap of g seconds between two readings of one
#   sensor misses round(g) - 1 periods; the edges of the observed span miss
#   floor(their gap).
# - A reading logged while the lock was held (arrival stamp within the window) is
#   in data.db when a row of the same sensor key has its log second or the second
#   after (the server takes the stored time just after writing the line), with
#   the same values first; each row counts once.
# - Latency: a request's time from connecting to the last byte of the answer,
#   counted in the window its request started in; a request that fails or answers
#   other than 200 is counted as failed, with its time.
#
# usage: busy_lock.sh [sensor program [sensor-sim program]]
#   (defaults: build/sensor/sensor, build/tools/sensor-sim)
# environment: SENSORS (10), PER_GATEWAY (4 sensors on one simulated gateway, so
#   that a gateway's cycle of 200 ms pauses fits in the 1 s period), HOLD (10 s),
#   WARMUP (5 s of collection before the latency requests start), PRE (3 s of
#   requests before the lock), AFTER (5 s), EVERY (0.05 s), RECENT_AFTER (1 s after
#   the lock begins, /api/recent is asked), KEEP=1 keeps the directory.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
sensor=$(realpath "${1:-$here/../build/sensor/sensor}")
sim=$(realpath "${2:-$here/../build/tools/sensor-sim}")
sensors=${SENSORS:-10}
per_gateway=${PER_GATEWAY:-4}
hold=${HOLD:-10}
warmup=${WARMUP:-5}
pre=${PRE:-3}
after=${AFTER:-5}
every=${EVERY:-0.05}
recent_after=${RECENT_AFTER:-1}

command -v sqlite3 >/dev/null || { echo "sqlite3 is missing (apt-get install sqlite3)" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is missing (apt-get install curl)" >&2; exit 1; }
[ -x "$sensor" ] || { echo "no sensor program at $sensor" >&2; exit 1; }
[ -x "$sim" ] || { echo "no sensor-sim program at $sim" >&2; exit 1; }
# shellcheck source=bench/site.sh
source "$here/site.sh"
port=$(free_port)

dir=$(mktemp -d /tmp/sensor-busy-lock-XXXXXX)
pids=()
site_pids=()
server=""
cleanup() {
  touch "$dir/stop" 2>/dev/null || true
  if [ -n "$server" ]; then kill -KILL "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  for p in "${pids[@]}" "${site_pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  if [ "${KEEP:-0}" = 1 ]; then echo "kept $dir"; else rm -rf "$dir"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

make_site "$sim" "$dir" "$sensors" "$per_gateway" "$port"

# The static file: the dashboard's chart script when this checkout has it, else a
# file of about its size.
mkdir -p "$dir/static"
if [ -f "$here/../node_modules/chart.js/dist/chart.umd.min.js" ]; then
  cp "$here/../node_modules/chart.js/dist/chart.umd.min.js" "$dir/static/"
  static_path=/static/chart.umd.min.js
else
  head -c 150000 /dev/urandom | base64 -w 100 > "$dir/static/bench.js"
  static_path=/static/bench.js
fi

# Login and sensor key as config.json has them.
read -r user password key < <(/usr/bin/python3 - "$dir/config.json" <<'PY'
import json, sys
def lower(v):
    if isinstance(v, dict): return {k.lower(): lower(x) for k, x in v.items()}
    if isinstance(v, list): return [lower(x) for x in v]
    return v
c = lower(json.load(open(sys.argv[1], encoding="utf-8")))
g = c["modbus_servers"][0]
print(c["auth"]["username"], c["auth"]["password"], f"{g['ip']}:{g['sensors'][0]['slave_id']}")
PY
)

# Standard error through a FIFO to a filter that stamps every line on arrival.
mkfifo "$dir/stderr.fifo"
/usr/bin/python3 -u -c '
import sys, time
out = open(sys.argv[1], "wb", buffering=0)
for line in open(sys.argv[2], "rb"):
    out.write(b"%.3f " % time.time() + line)
' "$dir/stderr.log" "$dir/stderr.fifo" &
pids+=($!)
(cd "$dir" && exec "$sensor" >"$dir/stdout.log" 2>"$dir/stderr.fifo") &
server=$!
readings_logged() { local n; n=$(grep -c "温度=" "$dir/stderr.log" 2>/dev/null || true); echo "${n:-0}"; }
for _ in $(seq 200); do
  [ "$(readings_logged)" -ge "$sensors" ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.05
done
[ "$(readings_logged)" -ge "$sensors" ] || { echo "the server did not read its sensors:" >&2; tail "$dir/stderr.log" >&2; exit 1; }
sleep "$warmup"

# The latency client: one thread per endpoint, a request every EVERY s on a new
# connection, until the file stop appears.
/usr/bin/python3 - "$port" "$user:$password" "$every" "$dir" "$static_path" <<'PY' &
import base64, http.client, os, sys, threading, time
port, login, every, dir, static_path = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), sys.argv[4], sys.argv[5]
auth = "Basic " + base64.b64encode(login.encode()).decode()
endpoints = [("/api/latest", True), ("/metrics", True), ("/", False), (static_path, False)]
out = open(f"{dir}/latency", "w")
lock = threading.Lock()
def probe(path, with_auth):
    next_at = time.time()
    while not os.path.exists(f"{dir}/stop"):
        start = time.time()
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            c.request("GET", path, headers={"Authorization": auth} if with_auth else {})
            r = c.getresponse()
            r.read()
            status = r.status
            c.close()
        except Exception as e:
            status = type(e).__name__
        took = time.time() - start
        with lock:
            out.write(f"{path} {start:.6f} {took:.6f} {status}\n")
            out.flush()
        next_at += every
        now = time.time()
        if next_at < now: next_at = now  # late: the next one at once, no burst
        time.sleep(next_at - now)
threads = [threading.Thread(target=probe, args=e) for e in endpoints]
for t in threads: t.start()
for t in threads: t.join()
PY
prober=$!
pids+=("$prober")
sleep "$pre"

# The lock: one sqlite3 shell, the transaction open across a sleep inside it.
# -bail: when BEGIN IMMEDIATE fails no window is stamped.
sqlite3 -bail "$dir/data.db" >"$dir/holder.log" 2>&1 <<SQL &
.timeout 10000
BEGIN IMMEDIATE;
.shell date +%s.%N > "$dir/lock_at"
.shell sleep $hold
COMMIT;
.shell date +%s.%N > "$dir/released_at"
SQL
holder=$!
pids+=("$holder")
for _ in $(seq 300); do
  [ -s "$dir/lock_at" ] && break
  kill -0 "$holder" 2>/dev/null || break
  sleep 0.01
done
[ -s "$dir/lock_at" ] || { echo "the sqlite3 shell did not get the lock:" >&2; cat "$dir/holder.log" >&2; exit 1; }
lock_at=$(cat "$dir/lock_at")

# Checks of the lock: a writer without a time-out must be refused, early, midway
# and late in the window.
(
  for at in 0.5 $(awk "BEGIN { print $hold / 2; print $hold - 1 }"); do
    sleep "$(awk "BEGIN { d = $lock_at + $at - $(date +%s.%N); print (d > 0 ? d : 0) }")"
    answer=$(sqlite3 -cmd ".timeout 0" "$dir/data.db" "BEGIN IMMEDIATE; ROLLBACK;" 2>&1 || true)
    printf '%s %s\n' "$at" "$(grep -q "database is locked" <<<"$answer" && echo locked || echo "NOT locked: ${answer:-no error}")"
  done > "$dir/lock_checks"
) &
pids+=($!)

# The dashboard's one request, in the background.
sleep "$recent_after"
( curl -s -o /dev/null -u "$user:$password" -m 120 -w '%{http_code} %{time_total}' \
    "http://127.0.0.1:$port/api/recent?sensor_key=$(/usr/bin/python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$key")" \
    > "$dir/recent" 2>&1 || true
  date +%s.%N > "$dir/recent_done" ) &
recent=$!
date +%s.%N > "$dir/recent_at"

wait "$holder" || true
[ -s "$dir/released_at" ] || { echo "the sqlite3 shell did not end its transaction:" >&2; cat "$dir/holder.log" >&2; exit 1; }
sleep "$after"
touch "$dir/stop"
# What data.db holds AFTER s after the release, read as any other program would.
sqlite3 -cmd ".timeout 10000" -separator '|' "$dir/data.db" \
  "SELECT sensor_key, timestamp, temperature, humidity FROM sensor_data" > "$dir/rows_after"
# The orderly stop, then what is there for good.
kill -TERM "$server"
for _ in $(seq 600); do kill -0 "$server" 2>/dev/null || break; sleep 0.05; done
kill -0 "$server" 2>/dev/null && { echo "the server did not stop within 30 s of TERM; killed" >&2; kill -KILL "$server"; }
wait "$server" 2>/dev/null || true
server=""
sqlite3 -separator '|' "$dir/data.db" "SELECT sensor_key, timestamp, temperature, humidity FROM sensor_data" > "$dir/rows_final"
# The /api/recent request has its own 120 s limit.
wait "$recent" || true
wait "$prober" 2>/dev/null || true

/usr/bin/python3 - "$dir" "$sensors" "$site_gateways" "$hold" "$pre" "$after" "$every" "$static_path" <<'PY'
import collections, datetime, json, math, re, statistics, sys
dir, sensors, gateways, hold, pre, after, every, static_path = sys.argv[1:9]
pre, after = float(pre), float(after)
num = lambda name: float(open(f"{dir}/{name}").read().split()[0])
lock_at, released_at = num("lock_at"), num("released_at")
rel = lambda t: f"{t - lock_at:+.1f} s"

def lower(v):
    if isinstance(v, dict): return {k.lower(): lower(x) for k, x in v.items()}
    if isinstance(v, list): return [lower(x) for x in v]
    return v
keys = {}
for g in lower(json.load(open(f"{dir}/config.json", encoding="utf-8")))["modbus_servers"]:
    for s in g.get("sensors", []):
        keys[(g.get("name") or f"{g['ip']}:{g['port']}", s.get("name", ""), s["slave_id"])] = f"{g['ip']}:{s['slave_id']}"

line_re = re.compile(r"^(\d+\.\d+) (\d{4})/(\d\d)/(\d\d) (\d\d:\d\d:\d\d) \[(.*)\] (.*) \(ID:(\d+)\) "
                     r"温度=(-?\d+\.\d\d)°C, 湿度=(-?\d+\.\d\d)%$")
Reading = collections.namedtuple("Reading", "at key name second temp humi")
readings, failures = [], []
for line in open(f"{dir}/stderr.log", encoding="utf-8", errors="replace"):
    m = line_re.match(line.rstrip("\n"))
    if m:
        at, y, mo, d, hms, gw, name, sid, t, h = m.groups()
        readings.append(Reading(float(at), keys[(gw, name, int(sid))], name, f"{y}-{mo}-{d} {hms}", float(t), float(h)))
    elif "数据库写入失败" in line:
        failures.append(line.split(" ", 1)[1].strip())

print(f"busy lock: {sensors} sensors on {gateways} simulated gateways every 1 s; the sqlite3 shell held "
      f"data.db's write lock {released_at - lock_at:.2f} s (BEGIN IMMEDIATE ... COMMIT)")
checks = [l.split(" ", 1) for l in open(f"{dir}/lock_checks").read().splitlines()]
print("lock checked: a second writer without time-out at " +
      ", ".join(f"+{float(a):.1f} s: {r}" for a, r in checks))
code_time = open(f"{dir}/recent").read().split()
recent_at, recent_done = num("recent_at"), num("recent_done")
print(f"/api/recent asked at {rel(recent_at)}: answer {code_time[0] if code_time else '?'} after "
      f"{float(code_time[1]) if len(code_time) > 1 else recent_done - recent_at:.2f} s (done at {rel(recent_done)})")

# (a) gaps and missed periods from PRE s before the lock to AFTER s after the release
start, end = lock_at - pre, released_at + after
print(f"\n(a) collection from {pre:.0f} s before the lock to {after:.0f} s after the release ({end - start:.1f} s)")
per_sensor = collections.defaultdict(list)
for r in readings:
    per_sensor[r.key].append(r)
worst, missed_total, missed_max, in_lock = None, 0, (0, ""), 0
for key in sorted(set(keys.values())):
    times = [r.at for r in per_sensor[key]]
    inside = [t for t in times if start <= t <= end]
    in_lock += sum(1 for t in times if lock_at <= t <= released_at)
    # The largest gap between consecutive readings that touches the span.
    for a, b in zip(times, times[1:]):
        if b >= start and a <= end and (worst is None or b - a > worst[0]):
            worst = (b - a, key, a, b)
    edges = [start] + inside + [end]
    missed = 0
    for i, (a, b) in enumerate(zip(edges, edges[1:])):
        g = b - a
        edge = i == 0 or i == len(edges) - 2
        missed += math.floor(g) if edge else max(0, round(g) - 1)
    missed_total += missed
    if missed > missed_max[0]: missed_max = (missed, key)
name_of = {v: k[1] for k, v in keys.items()}
if worst:
    print(f"    largest gap between two readings of one sensor: {worst[0]:.2f} s "
          f"({name_of[worst[1]]}, from {rel(worst[2])} to {rel(worst[3])} of the lock)")
periods = int(end - start) * int(sensors)
print(f"    collection periods missed: {missed_total} of about {periods} sensor-periods"
      + (f", at most {missed_max[0]} by one sensor ({name_of[missed_max[1]]})" if missed_total else ""))
print(f"    readings logged while the lock was held: {in_lock} (one per sensor and second: about "
      f"{int(round(released_at - lock_at)) * int(sensors)})")

# (b) the readings logged while the lock was held, in data.db
def rows(name):
    by_slot = collections.defaultdict(list)
    for line in open(f"{dir}/{name}", encoding="utf-8"):
        k, ts, t, h = line.rstrip("\n").split("|")
        by_slot[(k, ts)].append([t, h, False])
    return by_slot
def next_second(s):
    return (datetime.datetime.strptime(s, "%Y-%m-%d %H:%M:%S") + datetime.timedelta(seconds=1)).strftime("%Y-%m-%d %H:%M:%S")
def same(row, r):
    try: return abs(float(row[0]) - r.temp) < 0.006 and abs(float(row[1]) - r.humi) < 0.006
    except ValueError: return False
def found(by_slot, wanted):
    # Every reading a row of its own second first, then the rest one of the next.
    left = wanted
    for later in (False, True):
        rest = []
        for r in left:
            free = [x for x in by_slot.get((r.key, next_second(r.second) if later else r.second), []) if not x[2]]
            choice = next((x for x in free if same(x, r)), free[0] if free else None)
            if choice: choice[2] = True
            else: rest.append(r)
        left = rest
    return len(wanted) - len(left)
wanted = [r for r in readings if lock_at <= r.at <= released_at]
print(f"\n(b) readings logged while the lock was held: {len(wanted)}; in data.db {after:.0f} s after the release: "
      f"{found(rows('rows_after'), wanted)}; after an orderly stop (TERM): {found(rows('rows_final'), wanted)}")
# A commit that fails may drop readings from before the window too: all of the run.
print(f"    all readings of the run: {len(readings)} logged, {len(readings) - found(rows('rows_final'), readings)} "
      f"missing after the orderly stop; '数据库写入失败' lines: {len(failures)}"
      + (f", first: {failures[0]}" if failures else ""))

# (c) latency per endpoint before and while the lock was held
samples = collections.defaultdict(lambda: ([], [], [0, 0]))
for line in open(f"{dir}/latency"):
    path, at, took, status = line.split()
    at, took = float(at), float(took) * 1000
    s = samples[path]
    if lock_at - pre <= at < lock_at: s[0].append(took)
    elif lock_at <= at <= released_at:
        s[1].append(took)
        if status != "200": s[2][0] += 1
    if status != "200": s[2][1] += 1
def stats(v):
    if not v: return "      -       -       -"
    v = sorted(v)
    return f"{statistics.median(v):7.2f} {v[min(len(v) - 1, math.ceil(0.99 * len(v)) - 1)]:7.2f} {v[-1]:7.2f}"
print(f"\n(c) latency in ms, a request every {float(every) * 1000:.0f} ms per endpoint on a new connection")
print(f"    {'endpoint':28s} {'while locked: n':>15s}  median     p99     max  failed | before the lock: median     p99     max")
for path in ["/api/latest", "/metrics", "/", static_path]:
    before, during, failed = samples[path]
    print(f"    {path:28s} {len(during):15d} {stats(during)} {failed[0]:7d} | {'':16s}{stats(before)}")
total_failed = sum(s[2][1] for s in samples.values())
if total_failed: print(f"    failed requests over the whole run: {total_failed}")
PY
