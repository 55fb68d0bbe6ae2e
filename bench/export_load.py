#!/usr/bin/python3
"""Times GET /api/latest while many clients export CSV at once.

Four phases of SECONDS each: /api/latest alone; then with EXPORTS clients that
each export, over and over, every reading of the FROM..TO days of one of SENSORS
sensors (127.0.0.2:1, :2, ...) and, when refused with 429, wait as Retry-After
asks; then with clients that ask again at once; and, for comparison, with as
many clients asking for /api/servers, a small answer, at once. The clients run
in processes of their own and read every body at full speed; the probe sends
one GET /api/latest on a new connection every 20 ms. Prints, per phase, the
probe's median, p99 and worst latency, how many of the clients' requests were
answered 200 and 429, and the megabytes they read.

usage: export_load.py PORT USER:PASSWORD FROM TO [EXPORTS [SENSORS [SECONDS]]]
"""
import base64
import multiprocessing
import socket
import statistics
import sys
import threading
import time


def exchange(port, auth, target):
    """One request on a new connection: its status, headers and body length."""
    s = socket.create_connection(("127.0.0.1", port))
    try:
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: bench\r\nAuthorization: {auth}\r\n"
                  "Connection: close\r\n\r\n".encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                return 0, {}, 0
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {k.strip().lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
        size = len(rest)
        while True:
            chunk = s.recv(262144)
            if not chunk:
                break
            size += len(chunk)
        return status, headers, size
    finally:
        s.close()


def exporter(port, auth, target, honour, stop, totals, lock):
    while not stop.is_set():
        try:
            status, headers, size = exchange(port, auth, target)
        except OSError:
            status, headers, size = -1, {}, 0
        with lock:
            key = status if status in (200, 429) else "other"
            totals[key] = totals.get(key, 0) + 1
            totals["bytes"] = totals.get("bytes", 0) + size
        if status == 429 and honour:
            stop.wait(float(headers.get("retry-after", "1")))


def export_load(port, auth, targets, honour, stop, results):
    """Exporting clients, one thread each, until stop; their totals into results."""
    totals, lock = {}, threading.Lock()
    threads = [threading.Thread(target=exporter, args=(port, auth, t, honour, stop, totals, lock), daemon=True)
               for t in targets]
    for t in threads:
        t.start()
    stop.wait()
    for t in threads:
        t.join(timeout=60)
    results.update(totals)


def probe(port, auth, seconds):
    """Latencies in ms of GET /api/latest, one every 20 ms for seconds."""
    latencies, failures = [], 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        start = time.perf_counter()
        try:
            status, _, _ = exchange(port, auth, "/api/latest")
        except OSError:
            status = -1
        latencies.append((time.perf_counter() - start) * 1000)
        if status != 200:
            failures += 1
        time.sleep(max(0.0, 0.02 - (time.perf_counter() - start)))
    return latencies, failures


# The exporting clients are spread over this many processes, so that one
# interpreter's lock does not cap how fast they read.
LOAD_PROCESSES = 4


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p / 100 * len(ordered)))]


def main():
    port, credentials, first, last = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    exports = int(sys.argv[5]) if len(sys.argv) > 5 else 200
    sensors = int(sys.argv[6]) if len(sys.argv) > 6 else 20
    seconds = float(sys.argv[7]) if len(sys.argv) > 7 else 20
    auth = "Basic " + base64.b64encode(credentials.encode()).decode()
    targets = [f"/api/export?sensor_key=127.0.0.2:{i % sensors + 1}&from={first}&to={last}" for i in range(exports)]

    print(f"\n/api/latest on a new connection every 20 ms, {seconds:g} s per phase; "
          f"exports of {first} to {last}, {exports} clients")
    print(f"{'phase':<36} {'probes':>7} {'median':>9} {'p99':>9} {'worst':>9} {'200':>8} {'429':>7} {'MB':>8}")
    # The last phase, for comparison: as many clients asking for a small answer at once.
    servers = ["/api/servers"] * exports
    for name, clients, honour, asked in (("latest alone", 0, True, targets),
                                         (f"{exports} exporting, Retry-After kept", exports, True, targets),
                                         (f"{exports} exporting, asking at once", exports, False, targets),
                                         (f"{exports} asking /api/servers at once", exports, False, servers)):
        manager = multiprocessing.Manager()
        stop = manager.Event()
        shares = [manager.dict() for _ in range(LOAD_PROCESSES)]
        loads = [multiprocessing.Process(target=export_load,
                                         args=(port, auth, asked[i:clients:LOAD_PROCESSES], honour, stop, shares[i]))
                 for i in range(LOAD_PROCESSES)]
        for load in loads:
            load.start()
        # Let every client send its first request before the probe starts.
        time.sleep(2 if clients else 0)
        latencies, failures = probe(port, auth, seconds)
        stop.set()
        totals = {}
        for load, share in zip(loads, shares):
            load.join()
            for key, value in share.items():
                totals[key] = totals.get(key, 0) + value
        manager.shutdown()
        print(f"{name:<36} {len(latencies):>7} {statistics.median(latencies):>7.1f}ms "
              f"{percentile(latencies, 99):>7.1f}ms {max(latencies):>7.1f}ms {totals.get(200, 0):>8} "
              f"{totals.get(429, 0):>7} {totals.get('bytes', 0) / 1e6:>8.0f}"
              + (f"  ({failures} probes not 200)" if failures else "")
              + (f"  ({totals['other']} exports failed)" if totals.get("other") else ""))


if __name__ == "__main__":
    main()
