#!/usr/bin/env bash
# Fills a database with the readings the server would have stored polling the site
# of bench/wear.sh for DAYS days up to now, with its hourly and daily sums as the
# server would have left them, for wear.sh to start the server on.
#
# usage: wear_history.sh <empty database> <output file>
#   the empty database is one the server under test made at its first start (its
#   own schema, page size and WAL mode); it is copied to the output, which is then
#   filled.
# environment: SENSORS (1000), PER_GATEWAY (32), DAYS (2), INTERVAL (10).
#
# The site's sensor n (from 0) is slave n % PER_GATEWAY + 1 of gateway
# g = n / PER_GATEWAY + 1 at 127.0.1.g, so its key is "127.0.1.g:slave"; a gateway
# reads its sensors 200 ms apart. Rows come in the order the server inserts them
# (by time, every sensor of a cycle), with the index in place, so that the index's
# pages are filled as the server fills them. The sums are added up once the rows are
# in, rather than by the server's trigger row by row (which takes several times as
# long), and the trigger is put back afterwards. 1,000 sensors' two days (17 million
# rows, 1.8 GB) take about 5 minutes.
set -euo pipefail

empty=$1
out=$2
sensors=${SENSORS:-1000}
per_gateway=${PER_GATEWAY:-32}
days=${DAYS:-2}
interval=${INTERVAL:-10}

command -v sqlite3 >/dev/null || { echo "sqlite3 is missing (apt-get install sqlite3)" >&2; exit 1; }
rm -f "$out" "$out-wal" "$out-shm"
cp "$empty" "$out"

trigger=$(sqlite3 "$out" "SELECT sql || ';' FROM sqlite_master WHERE type = 'trigger' AND name = 'sensor_data_rollup'")
[ -n "$trigger" ] || { echo "$empty has no rollup trigger" >&2; exit 1; }
cycles=$(( days * 86400 / interval ))
now=$(date +%s)
start=$(( now - cycles * interval ))
# Local time as the server stores it, by the offset of now.
offset=$(sqlite3 :memory: "SELECT strftime('%s', 'now', 'localtime') - strftime('%s', 'now')")

# Sums as the server's rebuild of a day adds them (store/schema.cpp).
aggregates="count(*), max(timestamp), count(temperature), coalesce(sum(temperature), 0.0), min(temperature),
            max(temperature), count(humidity), coalesce(sum(humidity), 0.0), min(humidity), max(humidity)"

sqlite3 "$out" >/dev/null <<SQL
PRAGMA journal_mode=OFF;
PRAGMA synchronous=OFF;
PRAGMA cache_size=-262144;
DROP TRIGGER sensor_data_rollup;
DROP TABLE IF EXISTS rollup_build;
BEGIN;
WITH RECURSIVE
  t(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM t WHERE n < $cycles - 1),
  slot(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM slot WHERE i < $per_gateway - 1),
  gw(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM gw WHERE g < ($sensors + $per_gateway - 1) / $per_gateway)
INSERT INTO sensor_data (sensor_key, timestamp, temperature, humidity)
SELECT '127.0.1.' || g || ':' || (i + 1),
       datetime($start + $offset + n * $interval + i / 5, 'unixepoch'),
       round(24 + 4 * sin(n * $interval / 13751.0 + g) + (abs(random()) % 20) / 10.0, 1),
       round(52 + 10 * cos(n * $interval / 13751.0 + i) + (abs(random()) % 20) / 10.0, 1)
-- The joins' order is the rows' order: by cycle, then by place in the gateway's cycle.
FROM t CROSS JOIN slot CROSS JOIN gw
WHERE (g - 1) * $per_gateway + i < $sensors;
INSERT INTO sensor_hourly (sensor_key, hour, readings, last_time, temp_count, temp_sum, temp_min, temp_max,
                           humi_count, humi_sum, humi_min, humi_max)
SELECT sensor_key, strftime('%Y-%m-%d %H:00:00', timestamp) AS bucket, $aggregates
FROM sensor_data GROUP BY sensor_key, bucket ORDER BY bucket, min(id);
-- The days from the hours: the same counts, minima and maxima; the sums added in
-- another order, which may differ in the last bit.
INSERT INTO sensor_daily (sensor_key, day, readings, last_time, temp_count, temp_sum, temp_min, temp_max,
                          humi_count, humi_sum, humi_min, humi_max)
SELECT sensor_key, substr(hour, 1, 10) AS bucket, sum(readings), max(last_time), sum(temp_count), sum(temp_sum),
       min(temp_min), max(temp_max), sum(humi_count), sum(humi_sum), min(humi_min), max(humi_max)
FROM sensor_hourly GROUP BY sensor_key, bucket ORDER BY bucket, min(id);
$trigger
COMMIT;
PRAGMA journal_mode=WAL;
SQL
