#!/usr/bin/python3
"""Holds many stalled connections open against the web server and times the
dashboard's request among them.

Opens IDLE connections that send nothing, TRICKLING ones that send a request
line and then a header line every 3 s, and SLOW ones that ask for the dashboard
page 40 times over and read nothing (with a 4 KB receive buffer, so their answers
stall at once). Prints the server's resident memory with the idle ones open, then
the latency of PROBES authenticated GET /api/latest requests, one at a time on a
new connection each, while all of them are open.

usage: http_hold.py PORT PID USER:PASSWORD [IDLE TRICKLING SLOW PROBES]
"""
import base64
import socket
import sys
import threading
import time


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def connect(port, receive_buffer=0):
    s = socket.socket()
    if receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.connect(("127.0.0.1", port))
    return s


def probe(port, auth):
    start = time.perf_counter()
    s = connect(port)
    s.sendall(f"GET /api/latest HTTP/1.1\r\nHost: x\r\nAuthorization: {auth}\r\nConnection: close\r\n\r\n".encode())
    data = b""
    while chunk := s.recv(65536):
        data += chunk
    s.close()
    elapsed = (time.perf_counter() - start) * 1000
    if not data.startswith(b"HTTP/1.1 200"):
        raise SystemExit(f"probe failed: {data[:80]!r}")
    return elapsed


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def main():
    port, pid = int(sys.argv[1]), int(sys.argv[2])
    auth = "Basic " + base64.b64encode(sys.argv[3].encode()).decode()
    idle, trickling, slow, probes = (int(a) for a in (sys.argv[4:8] + ["500", "200", "200", "500"][len(sys.argv[4:8]):]))

    before = rss_mb(pid)
    held = [connect(port) for _ in range(idle)]
    time.sleep(1)
    print(f"RSS {before:.1f} MB with no connection, {rss_mb(pid):.1f} MB with {idle} idle connections")

    tricklers = []
    for _ in range(trickling):
        s = connect(port)
        s.sendall(b"GET /api/latest HTTP/1.1\r\nHost: x\r\n")
        tricklers.append(s)
    pages = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n" * 40
    for _ in range(slow):
        s = connect(port, receive_buffer=4096)
        s.sendall(pages)
        held.append(s)

    stop = threading.Event()

    def trickle():
        n = 0
        while not stop.wait(3):
            n += 1
            for s in tricklers:
                try:
                    s.sendall(f"X-Trickle-{n}: y\r\n".encode())
                except OSError:
                    pass

    thread = threading.Thread(target=trickle)
    thread.start()
    time.sleep(1)
    latencies = [probe(port, auth) for _ in range(probes)]
    stop.set()
    thread.join()
    print(f"with {idle} idle, {trickling} trickling and {slow} slow-reading connections open, "
          f"RSS {rss_mb(pid):.1f} MB")
    print(f"GET /api/latest x{probes}: median {percentile(latencies, 50):.2f} ms, "
          f"p99 {percentile(latencies, 99):.2f} ms, worst {max(latencies):.2f} ms")
    for s in held + tricklers:
        s.close()


main()
