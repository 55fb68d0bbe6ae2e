#!/usr/bin/env bash
# Readings lost to kill -9: the server polls 20 simulated sensors every second and
# is killed with SIGKILL at random moments of its collection, then started again on
# the same directory (same data.db), KILLS times; a last start is stopped in order
# with SIGTERM, which commits whatever that server still holds. Then every reading
# the server logged is looked for in data.db.
#
# How it counts:
# - A reading is a line "<log time> [<gateway>] <sensor name> (ID:<n>) 温度=..°C,
#   湿度=..%" on the server's standard error; each start logs to a file of its own,
#   so every reading belongs to one run, and every run but the last ends in a kill.
#   Gateway, sensor name and id give the sensor key through config.json (IP:slave_id).
#   A line cut off by the kill is no reading (and is counted apart).
# - The reading's second is the log prefix ("2026/12/15 18:20:12"); the stored
#   timestamp is the same local time as "2026-12-15 18:20:12". The server takes the
#   stored time just after it writes the line, so a row may carry the next second.
#   So a logged reading matches a stored row of the same sensor key whose timestamp
#   is its second or, failing that, the second after (every reading is given a row
#   of its own second before any is given one of the next); among such rows, one
#   with the same temperature and humidity first. Each row matches one reading.
#   Runs are started 2 s after the kill before them, so that a second (and the
#   one after it) never holds readings of two runs.
# - Lost: a logged reading that no row matches once everything is over, after the
#   starts that followed its kill (which had the chance to store it) and the orderly
#   stop. A reading logged in the last instant before a kill is lost if it is
#   absent, like any other. Lost per kill: the lost readings logged by the run that
#   the kill ended. Readings lost by the final run (stopped with TERM) are shown
#   apart: an orderly stop should lose nothing.
# - Duplicate: a row left over after matching whose sensor and second also have a
#   matched row: the same reading stored twice where it was logged once. Rows that
#   match no logged reading at all are shown apart ("stored, never logged").
# - Age of a lost reading: the moment of its kill minus its log second (so up to
#   one second too high).
#
# usage: crash_loss.sh [sensor program [sensor-sim program [KILLS]]]
#   (defaults: build/sensor/sensor, build/tools/sensor-sim, 55 kills)
# environment: KILLS (55), SENSORS (20), PER_GATEWAY (4 sensors on one simulated
#   gateway, so that a gateway's cycle of 200 ms pauses fits in the 1 s period),
#   UP_MIN, UP_MAX (seconds of collection before a kill, drawn uniformly: 1 and 75,
#   so that kills fall before and after the server's commits), SETTLE (seconds the
#   final run collects before TERM, 5), SEED (random seed, printed), VERBOSE=1
#   prints one line per kill, KEEP=1 keeps the directory.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
sensor=$(realpath "${1:-$here/../build/sensor/sensor}")
sim=$(realpath "${2:-$here/../build/tools/sensor-sim}")
kills=${3:-${KILLS:-55}}
sensors=${SENSORS:-20}
per_gateway=${PER_GATEWAY:-4}
up_min=${UP_MIN:-1}
up_max=${UP_MAX:-75}
settle=${SETTLE:-5}
seed=${SEED:-$(( $(date +%s) % 100000 ))}

command -v sqlite3 >/dev/null || { echo "sqlite3 is missing (apt-get install sqlite3)" >&2; exit 1; }
[ -x "$sensor" ] || { echo "no sensor program at $sensor" >&2; exit 1; }
[ -x "$sim" ] || { echo "no sensor-sim program at $sim" >&2; exit 1; }
# shellcheck source=bench/site.sh
source "$here/site.sh"

dir=$(mktemp -d /tmp/sensor-crash-loss-XXXXXX)
site_pids=()
server=""
cleanup() {
  # The server first, so that it does not log connection failures of the simulators.
  if [ -n "$server" ]; then kill -KILL "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  for p in "${site_pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  if [ "${KEEP:-0}" = 1 ]; then echo "kept $dir"; else rm -rf "$dir"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

make_site "$sim" "$dir" "$sensors" "$per_gateway" "$(free_port)"

# Starts the server as run $1 and waits for its first reading; a start that reads
# nothing within 20 s ends the benchmark (that is a finding of its own).
start_server() {
  local log="$dir/run-$1.log"
  (cd "$dir" && exec "$sensor" >>"$dir/stdout.log" 2>"$log") &
  server=$!
  for _ in $(seq 400); do
    grep -q "温度=" "$log" 2>/dev/null && return 0
    kill -0 "$server" 2>/dev/null || break
    sleep 0.05
  done
  echo "run $1: the server read nothing within 20 s; its log:" >&2
  tail -20 "$log" >&2
  exit 1
}

RANDOM=$seed
echo "crash loss: $sensors sensors on $site_gateways simulated gateways every 1 s, $kills kills after ${up_min}-${up_max} s of collection, seed $seed"
: > "$dir/kills"
for run in $(seq "$kills"); do
  start_server "$run"
  # Uniform in [up_min, up_max) to the millisecond, counted from the first reading.
  ms=$(( up_min * 1000 + (RANDOM * 32768 + RANDOM) % ((up_max - up_min) * 1000) ))
  sleep "$(printf '%d.%03d' $((ms / 1000)) $((ms % 1000)))"
  # The moment is taken just before the kill, so no reading of this run is younger.
  printf '%d %s %s\n' "$run" "$(date +%s.%N)" "$ms" >> "$dir/kills"
  kill -KILL "$server"
  wait "$server" 2>/dev/null || true
  server=""
  # The next start comes 2 s later, so that no second (nor the second after it, see
  # the matching) holds readings of two runs.
  sleep 2
  if [ $((run % 10)) = 0 ]; then echo "  $run kills done"; fi
done

# The last start: it may store what the killed runs left behind, collects a little,
# and is stopped in order, which commits everything it holds.
final=$((kills + 1))
start_server "$final"
sleep "$settle"
kill -TERM "$server"
for _ in $(seq 600); do kill -0 "$server" 2>/dev/null || break; sleep 0.05; done
if kill -0 "$server" 2>/dev/null; then
  echo "the server did not stop within 30 s of TERM; killed" >&2
  kill -KILL "$server"
fi
status=0
wait "$server" 2>/dev/null || status=$?
server=""
echo "final run stopped with TERM, exit status $status"

/usr/bin/python3 - "$dir" "$kills" "${VERBOSE:-0}" <<'PY'
import collections, datetime, json, re, sqlite3, statistics, sys, time

dir, kills, verbose = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1"
final = kills + 1

# Sensor key of (gateway name, sensor name, slave id), as docs/api.md names them.
def lower(v):
    if isinstance(v, dict): return {k.lower(): lower(x) for k, x in v.items()}
    if isinstance(v, list): return [lower(x) for x in v]
    return v
config = json.load(open(f"{dir}/config.json", encoding="utf-8"))
keys = {}
for g in config["modbus_servers"]:
    gl = lower(g)
    ip, port, device = gl.get("ip", ""), gl.get("port", 0), gl.get("serial_device", "")
    serial = gl.get("connection_type") == "serial" or (not gl.get("connection_type") and not ip and device)
    # An empty name shows the device or ip:port.
    gname = gl.get("name") or (device if serial else f"{ip}:{port}")
    for s in gl.get("sensors", []):
        key = f"serial:{device}:{s['slave_id']}" if serial else f"{ip}:{s['slave_id']}"
        keys[(gname, s.get("name", ""), s["slave_id"])] = key

line_re = re.compile(r"^(\d{4})/(\d\d)/(\d\d) (\d\d:\d\d:\d\d) \[(.*)\] (.*) \(ID:(\d+)\) "
                     r"温度=(-?\d+\.\d\d)°C, 湿度=(-?\d+\.\d\d)%$")
Reading = collections.namedtuple("Reading", "run key second temp humi")
readings, cut, unknown = [], 0, 0
for run in range(1, final + 1):
    with open(f"{dir}/run-{run}.log", encoding="utf-8", errors="replace") as f:
        for line in f:
            whole = line.endswith("\n")
            m = line_re.match(line.rstrip("\n"))
            if not m or not whole:
                if "温度=" in line: cut += 1
                continue
            y, mo, d, hms, gw, name, sid, t, h = m.groups()
            key = keys.get((gw, name, int(sid)))
            if key is None:
                unknown += 1
                continue
            readings.append(Reading(run, key, f"{y}-{mo}-{d} {hms}", float(t), float(h)))

kill_at = {}
for line in open(f"{dir}/kills"):
    run, at, _ = line.split()
    kill_at[int(run)] = float(at)

db = sqlite3.connect(f"file:{dir}/data.db?mode=ro", uri=True)
rows = collections.defaultdict(list)  # key -> [id, timestamp, temp, humi, matched]
for rid, key, ts, t, h in db.execute("SELECT id, sensor_key, timestamp, temperature, humidity FROM sensor_data"):
    rows[key].append([rid, ts, t, h, False])
by_slot = collections.defaultdict(list)  # (key, second) -> rows
for key, rs in rows.items():
    for r in rs:
        by_slot[(key, r[1])].append(r)

def next_second(s):
    return (datetime.datetime.strptime(s, "%Y-%m-%d %H:%M:%S") + datetime.timedelta(seconds=1)).strftime("%Y-%m-%d %H:%M:%S")

def same_values(r, reading):
    try:
        return abs(float(r[2]) - reading.temp) < 0.006 and abs(float(r[3]) - reading.humi) < 0.006
    except (TypeError, ValueError):
        return False

# First every reading takes a free row of its own second, then the readings left
# take one of the next second; a row with the same values first. Matching its own
# second first keeps a lost reading from taking the row of the reading after it.
unmatched = readings
for later in (False, True):
    left = []
    for reading in unmatched:
        slot = by_slot.get((reading.key, next_second(reading.second) if later else reading.second), [])
        free = [r for r in slot if not r[4]]
        choice = next((r for r in free if same_values(r, reading)), free[0] if free else None)
        if choice:
            choice[4] = True
        else:
            left.append(reading)
    unmatched = left
lost = unmatched

duplicates = never_logged = 0
for slot in by_slot.values():
    free = sum(1 for r in slot if not r[4])
    if free and any(r[4] for r in slot): duplicates += free
    elif free: never_logged += free

logged_per_run = collections.Counter(r.run for r in readings)
lost_per_run = collections.Counter(r.run for r in lost)
def epoch(second):
    return time.mktime(time.strptime(second, "%Y-%m-%d %H:%M:%S"))
oldest = {}
for r in lost:
    if r.run in kill_at:
        oldest[r.run] = max(oldest.get(r.run, 0), kill_at[r.run] - epoch(r.second))
per_kill = [lost_per_run[run] for run in range(1, kills + 1)]
logged_killed = sum(logged_per_run[run] for run in range(1, kills + 1))
ups = [int(l.split()[2]) / 1000 for l in open(f"{dir}/kills")]

if verbose:
    print("run  collected s  logged  lost  oldest lost (s before kill)")
    for run in range(1, kills + 1):
        print(f"{run:3d}  {ups[run - 1]:11.1f}  {logged_per_run[run]:6d}  {lost_per_run[run]:4d}  "
              + (f"{oldest[run]:.1f}" if run in oldest else "-"))
print(f"kills: {kills} (collection before a kill {min(ups):.1f} to {max(ups):.1f} s, mean {statistics.mean(ups):.1f} s)")
print(f"readings logged: {len(readings)} ({logged_killed} by killed runs, {logged_per_run[final]} by the final run); "
      f"rows in data.db: {sum(len(v) for v in rows.values())}")
print(f"lost per kill: mean {statistics.mean(per_kill):.1f}, max {max(per_kill)}, median {statistics.median(per_kill):.0f}; "
      f"{sum(per_kill)} in all, {100 * sum(per_kill) / max(logged_killed, 1):.1f} % of the readings of killed runs; "
      f"kills that lost nothing: {per_kill.count(0)}")
if oldest:
    print(f"oldest lost reading: {max(oldest.values()):.1f} s before its kill at most, "
          f"{statistics.median(oldest.values()):.1f} s (median over the kills that lost any)")
print(f"lost by the final run (stopped with TERM): {lost_per_run[final]}")
print(f"duplicates (same sensor and second stored more than once, logged once): {duplicates}")
print(f"stored, never logged: {never_logged}; reading lines cut off by a kill: {cut}; readings of unknown sensors: {unknown}")
print(f"data.db integrity_check: {'; '.join(r[0] for r in db.execute('PRAGMA integrity_check'))}")
PY
