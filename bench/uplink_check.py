"""Compares the readings a server stored with what a subscriber received over MQTT.

usage: uplink_check.py DATA_DB RECEIVED PREFIX [FROM_ID]
  DATA_DB   the server's data.db
  RECEIVED  "<topic> <payload>" lines of a subscriber to PREFIX/+/state and PREFIX/+/backlog
  FROM_ID   only rows of sensor_data with a larger id count (the readings the uplink owed)

Per sensor, the first arrival of each (sensor, time) is kept: a reading that comes
twice (delivery is at least once) counts once. Prints the readings taken, received,
the duplicates, those missing and the arrivals out of time order; exits 1 when any
reading is missing or out of order.
"""
import json
import re
import sqlite3
import sys


def safe(key):
    return re.sub(r"[^A-Za-z0-9_-]", "_", key.encode().decode("latin-1"))


def main():
    db, received, prefix = sys.argv[1:4]
    from_id = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    taken = {}
    con = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
    for key, ts in con.execute("SELECT sensor_key, timestamp FROM sensor_data WHERE id > ? ORDER BY id", (from_id,)):
        taken.setdefault(safe(key), []).append(ts)
    arrivals = {}
    with open(received, encoding="utf-8") as f:
        for line in f:
            topic, _, payload = line.rstrip("\n").partition(" ")
            parts = topic[len(prefix) + 1:].split("/")
            if not topic.startswith(prefix + "/") or len(parts) != 2 or parts[1] not in ("state", "backlog"):
                continue
            # The local time of the ISO text is the stored text.
            when = json.loads(payload)["time"][:19].replace("T", " ")
            arrivals.setdefault(parts[0], []).append(when)
    total = sum(len(v) for v in taken.values())
    got = dups = missing = disorder = 0
    for sensor, times in taken.items():
        first = []
        seen = set()
        for t in arrivals.get(sensor, []):
            got += 1
            if t in seen:
                dups += 1
                continue
            seen.add(t)
            first.append(t)
        disorder += sum(1 for a, b in zip(first, first[1:]) if b < a)
        missing += sum(1 for t in times if t not in seen)
    print(f"readings taken: {total} in {len(taken)} sensors")
    print(f"messages received: {got} (duplicates {dups})")
    print(f"missing: {missing}")
    print(f"out of time order: {disorder}")
    return 1 if missing or disorder else 0


if __name__ == "__main__":
    sys.exit(main())
