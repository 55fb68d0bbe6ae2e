#!/usr/bin/python3
"""The latency of one sensor's history while the server collects, for bench/wear.sh.

usage: wear_latency.py PORT SENSOR_KEY DAYS REQUESTS PAUSE OUTFILE

Asks GET /api/history-range?sensor_key=SENSOR_KEY&days=DAYS of the server on
127.0.0.1:PORT with the login bench/bench REQUESTS times, PAUSE seconds apart, on
one kept-alive connection (a new one when the server closes it), and writes to
OUTFILE: the answers that were not 200, then the median, the 99th percentile and
the largest time from request to the whole answer, in milliseconds.
"""
import base64
import http.client
import statistics
import sys
import time
import urllib.parse


def main():
    port, key, days, requests, pause, outfile = (int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4]),
                                                 float(sys.argv[5]), sys.argv[6])
    path = f"/api/history-range?sensor_key={urllib.parse.quote(key)}&days={days}"
    headers = {"Authorization": "Basic " + base64.b64encode(b"bench:bench").decode()}
    conn = None
    times, failed = [], 0
    for _ in range(requests):
        began = time.monotonic()
        try:
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            conn.request("GET", path, headers=headers)
            answer = conn.getresponse()
            answer.read()
            if answer.status != 200:
                failed += 1
            if answer.getheader("Connection", "").lower() == "close":
                conn.close()
                conn = None
        except (OSError, http.client.HTTPException):
            failed += 1
            conn = None
            continue
        times.append((time.monotonic() - began) * 1000)
        time.sleep(pause)
    times.sort()
    with open(outfile, "w") as f:
        if times:
            p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
            f.write(f"{failed} {statistics.median(times):.2f} {p99:.2f} {times[-1]:.2f}\n")
        else:
            f.write(f"{failed} - - -\n")


if __name__ == "__main__":
    main()
