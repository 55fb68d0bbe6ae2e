#!/usr/bin/env bash
# 2,000 wrong passwords sent to the real server from one client address as fast as
# it answers, on one kept-alive connection (through a trusted proxy's
# X-Forwarded-For, so that the addresses are told apart on loopback): how long they
# take, how many were checked (401) and how many refused unchecked (429); then the
# right password (an Argon2id hash in config.json) from another address, and how
# long it takes to be let in.
#
# usage: login_guess.sh [sensor program]   (default: build/sensor/sensor)
# environment: GUESSES (2000), PORT (a free one)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
sensor=$(realpath "${1:-$here/../build/sensor/sensor}")
# shellcheck source=bench/site.sh
source "$here/site.sh"
port=${PORT:-$(free_port)}
passwd=$(dirname "$sensor")/../tools/sensor-passwd
[ -x "$sensor" ] || { echo "no sensor program at $sensor" >&2; exit 1; }
[ -x "$passwd" ] || { echo "no sensor-passwd beside it at $passwd" >&2; exit 1; }
hash=$(echo "the right one" | "$passwd")

dir=$(mktemp -d /tmp/sensor-login-bench-XXXXXX)
pid=""
cleanup() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT

cat >"$dir/config.json" <<JSON
{"modbus_servers":[{"name":"bench","ip":"127.0.0.2","port":1,"sensors":[{"slave_id":1,"name":"S1"}]}],
 "auth":{"username":"bench","password":"","password_hash":"$hash"},"web":{"port":$port,"trusted_proxies":["127.0.0.1"]}}
JSON
chmod 600 "$dir/config.json"
(cd "$dir" && exec "$sensor" >"$dir/stdout.log" 2>"$dir/stderr.log") &
pid=$!
for _ in $(seq 200); do
  /usr/bin/python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 0.2)" 2>/dev/null && break
  sleep 0.05
done

/usr/bin/python3 - "$port" "${GUESSES:-2000}" <<'PY'
import base64, http.client, sys, time
port, guesses = int(sys.argv[1]), int(sys.argv[2])
def ask(conn, password, address):
    token = base64.b64encode(("bench:" + password).encode()).decode()
    conn.request("GET", "/api/latest", headers={"Authorization": "Basic " + token, "X-Forwarded-For": address})
    r = conn.getresponse()
    r.read()
    return r.status
conn = http.client.HTTPConnection("127.0.0.1", port)
counts = {}
start = time.monotonic()
for i in range(guesses):
    status = ask(conn, "guess %d" % i, "203.0.113.7")
    counts[status] = counts.get(status, 0) + 1
took = time.monotonic() - start
start = time.monotonic()
right = ask(http.client.HTTPConnection("127.0.0.1", port), "the right one", "198.51.100.1")
other = (time.monotonic() - start) * 1000
print("%d wrong passwords from one address in %.2f s: %d checked (401), %d refused unchecked (429)"
      % (guesses, took, counts.get(401, 0), counts.get(429, 0)))
print("the right password from another address: %d in %.1f ms (the first request of a login pays the hash)" % (right, other))
PY
grep -c "登录失败次数过多" "$dir/stderr.log" | sed 's/^/episodes logged: /'
