#!/usr/bin/env bash
# Power cuts: the server polls 20 simulated sensors every 5 s under the power-cut
# shim (build/tests/powercut/libpowercut.so) while an alarm is raised,
# acknowledged and ended by a settings change through the API, and is cut at a
# moment: the neighbourhood of a sync of the reading journal or of data.db's WAL
# (just before or after its N-th), or a random time. The directory is put back to
# what the cut would have left, the server started on it and stopped with TERM,
# and what it kept is checked. One scenario per moment, tests/powercut/power_cut.py
# (its header says how it counts), MOMENTS times (50); then the totals.
#
# usage: power_cut.sh [sensor program [sensor-sim program [shim]]]
#   (defaults: build/sensor/sensor, build/tools/sensor-sim,
#   build/tests/powercut/libpowercut.so)
# environment: MOMENTS (50), SENSORS (20), INTERVAL (5), UP_MAX (seconds of
#   collection before a random cut, drawn uniformly from 1 to UP_MAX: 60),
#   BOUND_CYCLES (periods a sync moment waits for its sync before the scenario
#   cuts it itself: 4), PARALLEL (scenarios at a time, 1), SEED (printed),
#   VERBOSE=1 prints each moment's figures, KEEP=1 keeps the directory.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
sensor=$(realpath "${1:-$here/../build/sensor/sensor}")
sim=$(realpath "${2:-$here/../build/tools/sensor-sim}")
shim=$(realpath "${3:-$here/../build/tests/powercut/libpowercut.so}")
moments=${MOMENTS:-50}
sensors=${SENSORS:-20}
interval=${INTERVAL:-5}
up_max=${UP_MAX:-60}
bound=${BOUND_CYCLES:-4}
parallel=${PARALLEL:-1}
seed=${SEED:-$(( $(date +%s) % 100000 ))}

for p in "$sensor" "$sim" "$shim"; do [ -e "$p" ] || { echo "missing: $p" >&2; exit 1; }; done

dir=$(mktemp -d /tmp/sensor-power-cut-XXXXXX)
cleanup() { if [ "${KEEP:-0}" = 1 ]; then echo "kept $dir"; else rm -rf "$dir"; fi; }
trap cleanup EXIT

# The moments: sync neighbourhoods of the journal and the WAL in turn, then random
# times, a fifth of them each kind of sync and the rest random.
RANDOM=$seed
syncs=$(( moments * 2 / 5 ))
for i in $(seq 0 $(( moments - 1 ))); do
  if [ "$i" -lt "$syncs" ]; then
    when=$([ $((i % 2)) = 0 ] && echo before || echo after)
    if [ $(( i / 2 % 2 )) = 0 ]; then
      echo "sync:$(( 2 + RANDOM % 6 )):$when:readings"
    else
      echo "sync:$(( 2 + RANDOM % 20 )):$when:-wal"
    fi
  else
    ms=$(( 1000 + (RANDOM * 32768 + RANDOM) % ((up_max - 1) * 1000) ))
    printf 'random:%d.%03d\n' $((ms / 1000)) $((ms % 1000))
  fi
done > "$dir/moments"

echo "power cut: $sensors sensors every $interval s, $moments moments ($syncs at syncs), seed $seed"
export sensor sim shim sensors interval bound dir here
run_moment() {
  local n=$1 moment=$2
  /usr/bin/python3 "$here/../tests/powercut/power_cut.py" --sensor "$sensor" --sim "$sim" --shim "$shim" \
    --work "$dir/$n" --moment "$moment" --sensors "$sensors" --interval "$interval" --bound-cycles "$bound" \
    > "$dir/$n.json" 2> "$dir/$n.err" || echo "moment $n ($moment) failed: $(tail -3 "$dir/$n.err")" >&2
}
export -f run_moment
nl -v1 -w1 -s' ' "$dir/moments" | xargs -P "$parallel" -L1 bash -c 'run_moment "$0" "$1"'

/usr/bin/python3 - "$dir" "$moments" "$interval" "${VERBOSE:-0}" <<'PY'
import json, os, sys

dir, moments, interval, verbose = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "1"
results = []
for n in range(1, moments + 1):
    path = os.path.join(dir, f"{n}.json")
    text = open(path).read().strip() if os.path.exists(path) else ""
    results.append(json.loads(text) if text else {"moment": "?", "failed": True})
    if verbose:
        print(n, text or "failed")
ok = [r for r in results if not r.get("failed")]
def total(field): return sum(r.get(field) or 0 for r in ok)
ages = [r["oldest_lost_age"] for r in ok if r.get("oldest_lost_age") is not None]
at_syncs = [r for r in ok if "kill_point_reached" in r]
print(f"moments: {len(results)}, scenarios that ran: {len(ok)}; at syncs: {len(at_syncs)}, "
      f"their sync reached: {sum(bool(r['kill_point_reached']) for r in at_syncs)}")
print(f"integrity_check ok: {sum(r.get('integrity') == 'ok' for r in ok)} of {len(ok)}; "
      f"restarted and stopped cleanly: {sum(bool(r.get('restarted') and r.get('stopped_cleanly')) for r in ok)}")
older = [r.get("lost_older_than_interval") or 0 for r in ok]
print(f"readings logged: {total('readings_logged')}, lost: {total('readings_lost')}; "
      f"lost older than one interval ({interval} s): max {max(older, default=0)} in one cut, {sum(older)} in all; "
      f"older than max(interval, 10 s): {total('lost_older_than_guarantee')}")
print(f"oldest lost reading: " + (f"{max(ages):.1f} s before its cut" if ages else "none lost"))
print(f"readings that had to survive (synced journal records): {total('readings_synced')}, lost {total('synced_lost')}; "
      f"(older than the guarantee by periods): {total('readings_old')}, lost {total('old_lost')}")
print(f"alarm rows shown by the API before the cut: {total('alarm_rows_seen')}, lost: {total('alarm_rows_lost')}")
print(f"acknowledgements answered: {total('acks_answered')}, lost: {total('acks_lost')}; "
      f"audit rows lost: {total('audit_rows_lost')}; settings answered: {sum(bool(r.get('settings_answered')) for r in ok)}, "
      f"lost: {sum(bool(r.get('settings_lost')) for r in ok)}")
PY
