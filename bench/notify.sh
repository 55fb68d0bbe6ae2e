#!/usr/bin/env bash
# The notifications against a loopback stand-in of the robots (the tests'
# robot_receiver.py, which records each request with its arrival time):
# (a) burst: SENSORS (200) simulated sensors all beyond their upper limit at once,
#     one WeCom robot; after BURST_RUN (150) s, the most messages the robot saw in
#     any 60 s, the messages in all, and the alarm notifications they carried (one
#     per message, or a digest's N) against the alarms recorded;
# (b) outage: 4 sensors alarming, a webhook that answers HTTP 500 for OUTAGE
#     (180) s while the server is killed (kill -9) and restarted at a third and at
#     two thirds of it; then the webhook answers again; once the outbox is empty,
#     the notifications recorded for the webhook, those it took, and those it took
#     more than once or never.
#
# usage: notify.sh [sensor program [sensor-sim program]]
#   (defaults: build/sensor/sensor, build/tools/sensor-sim)
# environment: SENSORS, PER_GATEWAY (50), BURST_RUN (0 skips the burst), OUTAGE (3600
#   for an hour), KEEP=1
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
sensor=$(realpath "${1:-$here/../build/sensor/sensor}")
sim=$(realpath "${2:-$here/../build/tools/sensor-sim}")
sensors=${SENSORS:-200}
per_gateway=${PER_GATEWAY:-50}
burst_run=${BURST_RUN:-150}
outage=${OUTAGE:-180}
receiver="$here/../tests/support/robot_receiver.py"

command -v sqlite3 >/dev/null || { echo "sqlite3 is missing (apt-get install sqlite3)" >&2; exit 1; }
[ -x "$sensor" ] || { echo "no sensor program at $sensor" >&2; exit 1; }
[ -x "$sim" ] || { echo "no sensor-sim program at $sim" >&2; exit 1; }
# shellcheck source=bench/site.sh
source "$here/site.sh"

dir=$(mktemp -d /tmp/sensor-notify-XXXXXX)
pids=()
site_pids=()
server=""
cleanup() {
  if [ -n "$server" ]; then kill -KILL "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  for p in "${pids[@]}" "${site_pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  if [ "${KEEP:-0}" = 1 ]; then echo "kept $dir"; else rm -rf "$dir"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# start_receiver NAME: the stand-in on a free port; sets receiver_port.
start_receiver() {
  /usr/bin/python3 "$receiver" --record "$dir/$1.jsonl" >"$dir/$1.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do grep -q "listening on" "$dir/$1.log" 2>/dev/null && break; sleep 0.05; done
  receiver_port=$(sed -n 's/.*listening on [^:]*:\([0-9]*\).*/\1/p' "$dir/$1.log")
}
control() { curl -s -o /dev/null -X POST -H 'Content-Type: application/json' -d "$2" "http://127.0.0.1:$1/_control"; }

# alarming SITE_DIR PERIOD NOTIFY_JSON: every sensor of SITE_DIR/config.json beyond
# an upper limit of 1 °C from its second reading, read every PERIOD s, with the channels.
alarming() {
  /usr/bin/python3 - "$1/config.json" "$2" "$3" <<'PY'
import json, sys
path, period, notify = sys.argv[1], int(sys.argv[2]), json.loads(sys.argv[3])
c = json.load(open(path))
for g in c["modbus_servers"]:
    for s in g["sensors"]:
        s.update({"temp_high": 1, "alarm_duration": 0})
c["read_interval_sec"] = period
c["notify"] = notify
json.dump(c, open(path, "w"), ensure_ascii=False)
PY
}
start_server() { (cd "$1" && exec "$sensor" >>"$1/sensor.log" 2>&1) & server=$!; }

if [ "$burst_run" -gt 0 ]; then
echo "== burst: $sensors sensors alarming at once, one robot"
mkdir "$dir/burst"
start_receiver burst
make_site "$sim" "$dir/burst" "$sensors" "$per_gateway" "$(free_port)"
alarming "$dir/burst" 10 "[{\"type\":\"wecom\",\"name\":\"群\",\"url\":\"http://127.0.0.1:$receiver_port/cgi-bin/webhook/send?key=k\"}]"
start_server "$dir/burst"
sleep "$burst_run"
kill -TERM "$server"; wait "$server" || true; server=""
recorded=$(sqlite3 "$dir/burst/data.db" "SELECT count(*) FROM notify_event WHERE kind = 'alarm'")
/usr/bin/python3 - "$dir/burst.jsonl" "$recorded" <<'PY'
import json, re, sys
reqs = [json.loads(l) for l in open(sys.argv[1])]
times = sorted(r["time"] for r in reqs)
most = max((sum(1 for u in times if t <= u < t + 60) for t in times), default=0)
carried = 0
for r in reqs:
    m = re.search(r"汇总（(\d+) 条）", r["content"])
    carried += int(m.group(1)) if m else 1
print(f"robot messages: {len(reqs)}, most in any 60 s: {most}, refused by the robot's checks: {sum(1 for r in reqs if r['problem'])}")
print(f"alarm notifications carried: {carried} of {sys.argv[2]} recorded")
PY
for p in "${site_pids[@]}"; do kill "$p" 2>/dev/null || true; done
site_pids=()
fi

echo "== outage: a webhook down for $outage s, the server killed (kill -9) twice meanwhile"
mkdir "$dir/outage"
start_receiver outage
hook=$receiver_port
control "$hook" '{"answer":"http500"}'
make_site "$sim" "$dir/outage" 4 4 "$(free_port)"
alarming "$dir/outage" 1 "[{\"type\":\"webhook\",\"name\":\"hook\",\"url\":\"http://127.0.0.1:$hook/hook/t\",\"secret\":\"s\",\"events\":[\"alarm\",\"end\",\"reminder\",\"ack\",\"downtime\"]}]"
start_server "$dir/outage"
for _ in 1 2; do
  sleep $((outage / 3))
  kill -KILL "$server"; wait "$server" 2>/dev/null || true
  start_server "$dir/outage"
done
sleep $((outage - 2 * (outage / 3)))
control "$hook" '{"answer":"ok"}'
began=$(date +%s)
until [ "$(sqlite3 "$dir/outage/data.db" "SELECT count(*) FROM notify_delivery WHERE state = 'waiting'" 2>/dev/null)" = 0 ]; do sleep 1; done
echo "outbox empty $(( $(date +%s) - began )) s after the webhook came back"
kill -TERM "$server"; wait "$server" || true; server=""
sqlite3 -separator ' ' "$dir/outage/data.db" \
  "SELECT e.kind, coalesce(e.alarm_id, 0), e.created FROM notify_delivery d JOIN notify_event e ON e.id = d.event_id" >"$dir/recorded.txt"
/usr/bin/python3 - "$dir/outage.jsonl" "$dir/recorded.txt" <<'PY'
import collections, json, sys
taken = collections.Counter()
for l in open(sys.argv[1]):
    r = json.loads(l)
    if r["answer"] == "ok" and not r["problem"]:
        b = r["body"]
        taken[f'{b["event"]} {b.get("alarm_id", 0)} {b["time"]}'] += 1
recorded = collections.Counter(l.strip() for l in open(sys.argv[2]) if l.strip())
print(f"notifications recorded for the webhook: {sum(recorded.values())}, taken: {sum(taken.values())}")
print(f"taken more than once: {sum(1 for k, n in taken.items() if n > 1)}, never taken: {sum(1 for k in recorded if k not in taken)}")
PY
