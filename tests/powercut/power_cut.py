#!/usr/bin/python3
"""One power cut of the real server, and what it kept.

The server polls simulated sensors (sensor-sim) under the power-cut shim, on a
data directory that a first, plain run has set up. While it runs, the first
sensor reads 35.5 C against a limit of 30: its alarm row is raised, acknowledged
through the API, and ended by a settings change through the API (the limit set
to 40). At the chosen moment the server dies by SIGKILL; the directory is put
back to what a power cut would have left (powercut_restore.py); the server is
started on it without the shim and stopped with SIGTERM; then:

- data.db's integrity_check must answer ok;
- readings: every reading the cut run logged is looked for in sensor_data (by
  sensor key and its second, or the second after, as the stored time is taken
  just after the log line). Must be stored: a reading whose record was written
  before the last but one completed sync of the reading journal before the cut
  ("synced"): the next line its gateway's poller logged came after it was
  appended, and the shim's log places that line before the sync's start; the
  sync before the last one leaves a cycle for a writer that writes the records
  it was handed before syncing them. And a reading that the log shows followed
  by more readings of its sensor than max(interval, 10 s) holds periods, plus
  two ("old"): at least that long before the cut, however slow the machine.
  The ages (the cut's wall time less the logged second, so up to a second too
  high) are figures only;
- alarm rows: each row the API showed before the cut is there with its start,
  and ended where the API showed it ended;
- the acknowledgement and the settings change that the API answered are there:
  the alarm_ack row and the audit rows, and the limit in config.json.

Moments (--moment):
  sync:N:before:TEXT, sync:N:after:TEXT  the shim kills the server just before
      or after its N-th sync of a file whose name holds TEXT (POWERCUT_KILL_AT);
      when that sync does not come within --bound-cycles periods after the last
      step, the scenario kills it and says so (kill_point_reached false)
  alarm   as soon as the API shows the alarm row
  ack     as soon as the API has answered the acknowledgement
  random:S  S seconds (a decimal) after the cut run's first reading

It prints one JSON object with the figures. usage:
  power_cut.py --sensor PROG --sim PROG --shim LIB --work DIR --moment M
               [--sensors N] [--per-gateway N] [--interval S] [--bound-cycles N]
"""
import argparse
import base64
import collections
import datetime
import json
import math
import os
import re
import signal
import socket
import sqlite3
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import powercut_restore  # noqa: E402

USER, PASSWORD = "admin", "secret"
ALARM_KEY = "127.0.0.1:1"
JOURNAL_NAME = "readings"  # the reading journal's files: data.db-readings.0 and .1
GUARANTEE_S = 10  # a power cut loses at most max(interval, 10 s) of readings
READING = re.compile(r"^(\d{4})/(\d\d)/(\d\d) (\d\d:\d\d:\d\d) \[(.*?)\] .* \(ID:(\d+)\) "
                     r"温度=(-?\d+\.\d\d)°C, 湿度=(-?\d+\.\d\d)%$")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(done, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if done():
            return True
        time.sleep(step)
    return done()


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


class Site:
    """Simulated gateways of per_gateway sensors each; sensor 1 reads 35.5 C."""

    def __init__(self, sim, work, sensors, per_gateway, interval):
        self.procs, gateways = [], []
        for first in range(1, sensors + 1, per_gateway):
            last = min(first + per_gateway - 1, sensors)
            n = len(gateways) + 1
            out = open(os.path.join(work, f"sim-{n}.log"), "w")
            args = [sim, "--port", "0", "--slaves", f"{first}-{last}"] + (["--value", "1=355,500"] if first == 1 else [])
            proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT)
            self.procs.append(proc)
            log = os.path.join(work, f"sim-{n}.log")
            if not wait_until(lambda: "listening on" in read_text(log), 20):
                raise RuntimeError(f"simulator {n} did not start: {read_text(log)}")
            port = int(re.search(r"listening on [^:]*:(\d+)", read_text(log)).group(1))
            sensors_json = [{"slave_id": i, "name": f"传感器 {i}"} for i in range(first, last + 1)]
            if first == 1:
                sensors_json[0].update({"temp_high": 30, "alarm_duration": 0})
            gateways.append({"name": f"网关{n}", "ip": "127.0.0.1", "port": port, "scale_temp": 0.1,
                             "scale_humi": 0.1, "sensors": sensors_json})
        self.web_port = free_port()
        self.config = {"modbus_servers": gateways, "auth": {"username": USER, "password": PASSWORD},
                       "web": {"port": self.web_port}, "read_interval_sec": interval}
        # Gateway name and slave id to the sensor key, as the server names them.
        self.keys = {(g["name"], s["slave_id"]): f"127.0.0.1:{s['slave_id']}" for g in gateways for s in g["sensors"]}

    def stop(self):
        for p in self.procs:
            p.terminate()
            p.wait()


class Server:
    def __init__(self, sensor, data, err, env=None):
        self.err = err
        with open(err, "w") as f:
            self.proc = subprocess.Popen([sensor], cwd=data, stdout=subprocess.DEVNULL, stderr=f,
                                         env=dict(os.environ, **(env or {})))

    def alive(self):
        return self.proc.poll() is None

    def log(self):
        return read_text(self.err)

    def kill(self):
        if self.alive():
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def stop(self, timeout=60):
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            return None


def api(port, method, target, body=None):
    """(status, parsed answer), or (None, None) when the server did not answer."""
    auth = base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(f"http://127.0.0.1:{port}{target}", data=data, method=method,
                                 headers={"Authorization": "Basic " + auth, "Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, json.loads(r.read() or b"null")
    except urllib.error.HTTPError as e:
        return e.code, None
    except (OSError, ValueError):
        return None, None


def db_time(api_time):
    """The stored form of an API time: "2026-12-15T05:15:50Z" is "2026-12-15 05:15:50"."""
    return api_time.replace("T", " ").rstrip("Z") if api_time else api_time


class Steps:
    """The alarm's life through the API, as far as the server lives; what it answered."""

    def __init__(self, port):
        self.port = port
        self.rows = {}  # alarm id -> start time shown
        self.ended = {}  # alarm id -> end time shown
        self.acked = []
        self.settings_changed = False

    def look(self):
        status, rows = api(self.port, "GET", "/api/alarms?sensor_key=" + ALARM_KEY.replace(":", "%3A"))
        if status != 200:
            return False
        for r in rows or []:
            self.rows.setdefault(r["id"], db_time(r["start_time"]))
            if r.get("end_time"):
                self.ended.setdefault(r["id"], db_time(r["end_time"]))
        return True

    def run(self, server, stop_after):
        """Runs the steps until stop_after ("alarm", "ack" or None) or the server's death."""
        if not wait_until(lambda: not server.alive() or (self.look() and self.rows), 60, 0.1) or not server.alive():
            return
        if stop_after == "alarm":
            return
        alarm = min(self.rows)
        if api(self.port, "PUT", "/api/alarm-ack", {"id": alarm, "note": "断电测试"})[0] == 200:
            self.acked.append(alarm)
        if stop_after == "ack" or not server.alive():
            return
        change = {"ip": "127.0.0.1", "slave_id": 1, "temp_high": 40, "alarm_duration": 0}
        self.settings_changed = api(self.port, "PUT", "/api/sensor-config", change)[0] == 200
        wait_until(lambda: not server.alive() or (self.look() and alarm in self.ended), 60, 0.1)


def sync_log(path):
    """The shim's log: ("stderr", text) and ("sync", name) entries in order, and the kill's wall time."""
    entries, kill_wall = [], None
    for line in read_text(path).splitlines():
        parts = line.split(" ", 3)
        if len(parts) < 4:
            continue
        if parts[0] == "-" and parts[2] == "stderr":
            entries.append(("stderr", parts[3]))
        elif parts[2] == "kill":
            kill_wall = int(parts[3].split()[1]) / 1e9
        else:
            entries.append(("sync", parts[3]))
    return entries, kill_wall


Reading = collections.namedtuple("Reading", "key gateway second synced later")


def logged_readings(entries, keys, interval):
    """The readings of the cut run in the order of the shim's log, each marked
    synced (its record was written before the last but one journal sync) and with
    the number of later readings of its sensor."""
    journal_syncs = [i for i, (kind, text) in enumerate(entries) if kind == "sync" and JOURNAL_NAME in text]
    synced_before = journal_syncs[-2] if len(journal_syncs) >= 2 else -1
    found = []  # (position, gateway, key, second)
    for i, (kind, text) in enumerate(entries):
        m = READING.match(text) if kind == "stderr" else None
        if m and (m.group(5), int(m.group(6))) in keys:
            y, mo, d, hms = m.group(1, 2, 3, 4)
            found.append((i, m.group(5), keys[(m.group(5), int(m.group(6)))], f"{y}-{mo}-{d} {hms}"))
    readings = []
    for n, (i, gateway, key, second) in enumerate(found):
        successor = next((j for j, g, _, _ in found[n + 1:] if g == gateway), None)
        later = sum(1 for _, _, k, _ in found[n + 1:] if k == key)
        readings.append(Reading(key, gateway, second, successor is not None and successor < synced_before, later))
    return readings, len(journal_syncs)


def next_second(second):
    t = datetime.datetime.strptime(second, "%Y-%m-%d %H:%M:%S") + datetime.timedelta(seconds=1)
    return t.strftime("%Y-%m-%d %H:%M:%S")


def lost_readings(readings, db):
    """The readings that no row of sensor_data matches; each row matches one reading."""
    free = collections.Counter(db.execute("SELECT sensor_key, timestamp FROM sensor_data"))
    unmatched = []
    for later in (False, True):
        left = []
        for r in (readings if not later else unmatched):
            slot = (r.key, next_second(r.second) if later else r.second)
            if free[slot] > 0:
                free[slot] -= 1
            else:
                left.append(r)
        unmatched = left
    return unmatched


def check(data, site, steps, readings, cut_wall, interval):
    result = {}
    path = os.path.join(data, "data.db")
    if not os.path.exists(path):
        return {"integrity": "data.db is missing"}
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    result["integrity"] = "; ".join(r[0] for r in db.execute("PRAGMA integrity_check"))

    lost = lost_readings(readings, db)
    old = math.ceil(max(interval, GUARANTEE_S) / interval) + 2
    ages = [cut_wall - time.mktime(time.strptime(r.second, "%Y-%m-%d %H:%M:%S")) for r in lost]
    result.update({
        "readings_logged": len(readings),
        "readings_lost": len(lost),
        "readings_synced": sum(r.synced for r in readings),
        "synced_lost": sum(r.synced for r in lost),
        "readings_old": sum(r.later >= old for r in readings),
        "old_lost": sum(r.later >= old for r in lost),
        "lost_older_than_interval": sum(a > interval for a in ages),
        "lost_older_than_guarantee": sum(a > max(interval, GUARANTEE_S) for a in ages),
        "oldest_lost_age": round(max(ages), 1) if ages else None,
    })

    stored = dict(db.execute("SELECT id, start_time FROM alarm_log"))
    ended = {i for (i,) in db.execute("SELECT id FROM alarm_log WHERE end_time IS NOT NULL")}
    result["alarm_rows_seen"] = len(steps.rows) + len(steps.ended)
    result["alarm_rows_lost"] = (sum(1 for i, start in steps.rows.items() if stored.get(i) != start)
                                 + sum(1 for i in steps.ended if i not in ended))
    acks = {i for (i,) in db.execute("SELECT alarm_id FROM alarm_ack")}
    audits = collections.Counter(db.execute("SELECT action, target FROM audit_log"))
    result["acks_answered"] = len(steps.acked)
    result["acks_lost"] = sum(1 for i in steps.acked if i not in acks)
    wanted = collections.Counter([("alarm-ack", ALARM_KEY) for _ in steps.acked]
                                 + ([("sensor-settings", ALARM_KEY)] if steps.settings_changed else []))
    result["audit_rows_lost"] = sum(max(0, n - audits[a]) for a, n in wanted.items())
    result["settings_answered"] = steps.settings_changed
    config = json.loads(read_text(os.path.join(data, "config.json")) or "null")
    limit = config["modbus_servers"][0]["sensors"][0].get("temp_high") if config else None
    result["settings_lost"] = steps.settings_changed and limit != 40
    return result


def run(args):
    work = os.path.abspath(args.work)
    data, shadow, logs = (os.path.join(work, d) for d in ("data", "shadow", "logs"))
    for d in (data, shadow, logs):
        os.makedirs(d, exist_ok=True)
    site = Site(args.sim, logs, args.sensors, args.per_gateway, args.interval)
    try:
        with open(os.path.join(data, "config.json"), "w", encoding="utf-8") as f:
            json.dump(site.config, f, ensure_ascii=False)
        return cut(args, site, data, shadow, logs)
    finally:
        site.stop()


def started(server):
    return "Web 服务启动在" in server.log() or not server.alive()


def cut(args, site, data, shadow, logs):
    result = {"moment": args.moment}
    # The site as it stood before: a run that set up data.db and the journal, stopped in order.
    first = Server(args.sensor, data, os.path.join(logs, "first.err"))
    wait_until(lambda: started(first) and "温度=" in first.log() or not first.alive(), 60)
    first.stop()

    env = {"LD_PRELOAD": args.shim, "POWERCUT_DIR": data, "POWERCUT_SHADOW": shadow,
           "POWERCUT_LOG": os.path.join(logs, "sync.log")}
    kind, _, rest = args.moment.partition(":")
    if kind == "sync":
        env["POWERCUT_KILL_AT"] = rest
    server = Server(args.sensor, data, os.path.join(logs, "cut.err"), env)
    steps = Steps(site.web_port)
    cut_at = []  # the wall time of the harness's kill

    def kill():
        if server.alive():
            cut_at.append(time.time())
        server.kill()

    if kind == "random":
        wait_until(lambda: "温度=" in server.log() or not server.alive(), 60)
        timer = threading.Timer(float(rest), kill)
        timer.start()
        steps.run(server, None)
        timer.join()
    else:
        steps.run(server, kind if kind in ("alarm", "ack") else None)
    if kind == "sync":
        # The sync comes within bound periods, counted in the first sensor's readings.
        reading = "(ID:1) 温度="
        base = server.log().count(reading)
        wait_until(lambda: not server.alive() or server.log().count(reading) >= base + args.bound_cycles, 3600, 0.1)
        result["kill_point_reached"] = not server.alive()
    kill()
    entries, kill_wall = sync_log(os.path.join(logs, "sync.log"))
    cut_wall = kill_wall or (cut_at[0] if cut_at else time.time())
    readings, journal_syncs = logged_readings(entries, site.keys, args.interval)
    result["journal_syncs"] = journal_syncs
    result["syncs"] = sum(1 for kind_, _ in entries if kind_ == "sync")

    powercut_restore.restore(data, shadow)
    after = Server(args.sensor, data, os.path.join(logs, "after.err"))
    result["restarted"] = wait_until(lambda: started(after), 120) and after.alive()
    # Stopped in order, the server ends by the signal it was stopped with.
    result["stopped_cleanly"] = after.stop() in (0, -signal.SIGTERM)
    result.update(check(data, site, steps, readings, cut_wall, args.interval))
    return result


def main():
    p = argparse.ArgumentParser(description="One power cut of the real server.")
    p.add_argument("--sensor", required=True)
    p.add_argument("--sim", required=True)
    p.add_argument("--shim", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--moment", required=True)
    p.add_argument("--sensors", type=int, default=3)
    p.add_argument("--per-gateway", type=int, default=4)
    p.add_argument("--interval", type=int, default=1)
    p.add_argument("--bound-cycles", type=int, default=15)
    print(json.dumps(run(p.parse_args()), ensure_ascii=False))


if __name__ == "__main__":
    main()
