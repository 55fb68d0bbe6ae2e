#!/usr/bin/env bash
# Fills a database for the web API with realistic readings: SENSORS sensors polled
# every INTERVAL seconds for DAYS days and ten minutes up to now (20 x 30 days x
# 10 s: about 5.2 million rows, the oldest just past the 30-day retention),
# daily temperature and humidity cycles with noise, a few gaps, and alarm episodes.
#
# usage: gen_api_db.sh <sensor program> <working directory>
#   the directory must hold a config.json; the program creates data.db there with
#   its own schema, then this script adds the rows.
# environment: SENSORS (20), DAYS (30), INTERVAL (10), KEY_PREFIX (127.0.0.2:)
set -euo pipefail

sensor=$1
dir=$2
sensors=${SENSORS:-20}
days=${DAYS:-30}
interval=${INTERVAL:-10}
prefix=${KEY_PREFIX:-127.0.0.2:}

[ -f "$dir/config.json" ] || { echo "no config.json in $dir" >&2; exit 1; }
rm -f "$dir/data.db" "$dir/data.db-wal" "$dir/data.db-shm"

# The program's own start-up creates the tables and the index. Its rollups are
# dropped below, so that the rows come in as into the database of an earlier
# version, and the server sums them at its next start, as after an upgrade.
(cd "$dir" && exec "$sensor" >/dev/null 2>"$dir/schema.log") &
pid=$!
for _ in $(seq 200); do
  grep -q "Web 服务启动在" "$dir/schema.log" 2>/dev/null && break
  sleep 0.05
done
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
rm -f "$dir/schema.log"

points=$(( (days * 86400 + 600) / interval ))
sqlite3 "$dir/data.db" >/dev/null <<SQL
PRAGMA journal_mode=WAL;
PRAGMA synchronous=OFF;
DROP TRIGGER IF EXISTS sensor_data_rollup;
DROP TABLE IF EXISTS sensor_hourly;
DROP TABLE IF EXISTS sensor_daily;
DROP TABLE IF EXISTS rollup_build;
BEGIN;
WITH RECURSIVE
  s(id) AS (SELECT 1 UNION ALL SELECT id + 1 FROM s WHERE id < $sensors),
  t(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM t WHERE n < $points - 1),
  base(now) AS (SELECT julianday('now', 'localtime'))
INSERT INTO sensor_data (sensor_key, timestamp, temperature, humidity)
SELECT '$prefix' || s.id,
       datetime(base.now - t.n * $interval / 86400.0),
       round(22 + 4 * sin((base.now - t.n * $interval / 86400.0) * 6.283185307) + s.id * 0.1
             + (abs(random()) % 100) / 100.0, 1),
       round(55 + 15 * cos((base.now - t.n * $interval / 86400.0) * 6.283185307) - s.id * 0.2
             + (abs(random()) % 100) / 50.0, 1)
FROM base, t, s
-- A sensor silent now and then: about one gap of ten minutes in two days.
WHERE NOT (t.n % 17280 BETWEEN s.id * 400 AND s.id * 400 + 60);
WITH RECURSIVE
  s(id) AS (SELECT 1 UNION ALL SELECT id + 1 FROM s WHERE id < $sensors),
  a(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM a WHERE n < 49),
  base(now) AS (SELECT julianday('now', 'localtime'))
INSERT INTO alarm_log (sensor_key, alarm_type, threshold, current_value, start_time, end_time, duration, mail_sent)
SELECT '$prefix' || s.id,
       CASE a.n % 5 WHEN 0 THEN 'temperature_high' WHEN 1 THEN 'temperature_low' WHEN 2 THEN 'humidity_high'
                    WHEN 3 THEN 'humidity_low' ELSE 'offline' END,
       CASE a.n % 5 WHEN 4 THEN 5 ELSE 30 END, CASE a.n % 5 WHEN 4 THEN 0 ELSE 31.5 END,
       datetime(base.now - a.n * $days / 50.0 - 600 / 86400.0), datetime(base.now - a.n * $days / 50.0),
       600, 1
FROM base, s, a;
COMMIT;
PRAGMA wal_checkpoint(TRUNCATE);
SQL
