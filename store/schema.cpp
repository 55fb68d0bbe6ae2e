#include "store/schema.h"

#include <string_view>

namespace sensor {

const char* const createSensorDataSQL =
    "CREATE TABLE IF NOT EXISTS sensor_data (\n"
    "\t\tid INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "\t\tsensor_key TEXT NOT NULL,\n"
    "\t\ttimestamp DATETIME NOT NULL,\n"
    "\t\ttemperature REAL,\n"
    "\t\thumidity REAL\n"
    "\t);";

const char* const createIndexSQL =
    "CREATE INDEX IF NOT EXISTS idx_sensor_key_timestamp ON sensor_data(sensor_key, timestamp);";

const char* const createAlarmLogSQL =
    "CREATE TABLE IF NOT EXISTS alarm_log (\n"
    "\t\tid INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "\t\tsensor_key TEXT NOT NULL,\n"
    "\t\talarm_type TEXT NOT NULL,\n"
    "\t\tthreshold REAL NOT NULL,\n"
    "\t\tcurrent_value REAL NOT NULL,\n"
    "\t\tstart_time DATETIME NOT NULL,\n"
    "\t\tend_time DATETIME,\n"
    "\t\tduration INTEGER DEFAULT 0,\n"
    "\t\tmail_sent BOOLEAN DEFAULT 0\n"
    "\t);";

const char* const createNotificationsSQL = R"(
CREATE TABLE IF NOT EXISTS notify_event (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  alarm_id INTEGER,
  sensor_key TEXT NOT NULL,
  created DATETIME NOT NULL,
  payload TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS notify_event_alarm ON notify_event(alarm_id);
CREATE TABLE IF NOT EXISTS notify_delivery (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  event_id INTEGER NOT NULL,
  channel TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'waiting',
  attempts INTEGER NOT NULL DEFAULT 0,
  last_try DATETIME,
  sent_time DATETIME,
  last_error TEXT
);
CREATE INDEX IF NOT EXISTS notify_delivery_waiting ON notify_delivery(channel, id) WHERE state = 'waiting';
CREATE INDEX IF NOT EXISTS notify_delivery_event ON notify_delivery(event_id);
CREATE TABLE IF NOT EXISTS alarm_ack (
  alarm_id INTEGER PRIMARY KEY,
  ack_time DATETIME NOT NULL,
  ack_user TEXT NOT NULL,
  note TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS alarm_silenced (alarm_id INTEGER PRIMARY KEY);
CREATE TABLE IF NOT EXISTS sensor_silence (
  sensor_key TEXT PRIMARY KEY,
  until DATETIME NOT NULL,
  note TEXT NOT NULL,
  set_by TEXT NOT NULL
);)";

const char* const createRecordsSQL = R"(
CREATE TABLE IF NOT EXISTS audit_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  time TEXT NOT NULL,
  actor TEXT NOT NULL,
  action TEXT NOT NULL,
  target TEXT NOT NULL,
  detail TEXT NOT NULL,
  hash TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS kept_reading (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  sensor_key TEXT NOT NULL,
  timestamp DATETIME NOT NULL,
  temperature REAL,
  humidity REAL,
  hash TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS kept_reading_key_time ON kept_reading(sensor_key, timestamp);
CREATE TABLE IF NOT EXISTS chain_state (
  name TEXT PRIMARY KEY,
  base_id INTEGER NOT NULL,
  base_hash TEXT NOT NULL,
  head_id INTEGER NOT NULL,
  head_hash TEXT NOT NULL
);
INSERT OR IGNORE INTO chain_state VALUES
  ('audit_log', 0, '0000000000000000000000000000000000000000000000000000000000000000',
   0, '0000000000000000000000000000000000000000000000000000000000000000'),
  ('kept_reading', 0, '0000000000000000000000000000000000000000000000000000000000000000',
   0, '0000000000000000000000000000000000000000000000000000000000000000');
CREATE INDEX IF NOT EXISTS alarm_log_open ON alarm_log(sensor_key) WHERE end_time IS NULL;)";

const char* const createJournalPositionSQL =
    "CREATE TABLE IF NOT EXISTS reading_journal (committed INTEGER NOT NULL);"
    "INSERT INTO reading_journal SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM reading_journal);";

const char* const createQueuedReadingSQL =
    "CREATE TEMP TABLE IF NOT EXISTS queued_reading (sensor_key TEXT NOT NULL, timestamp DATETIME NOT NULL, "
    "temperature REAL, humidity REAL)";
const char* const insertQueuedReadingSQL =
    "INSERT INTO temp.queued_reading(sensor_key, timestamp, temperature, humidity) VALUES(?, ?, ?, ?)";

const char* const createUplinkCursorSQL =
    "CREATE TABLE IF NOT EXISTS uplink_cursor (id INTEGER PRIMARY KEY CHECK (id = 1), reading_id INTEGER NOT NULL)";
const char* const setUplinkCursorSQL = "INSERT OR REPLACE INTO uplink_cursor(id, reading_id) VALUES(1, ?)";

const RollupKind hourlyRollup{"sensor_hourly", "hour", "%Y-%m-%d %H:00:00", "+1 hour"};
const RollupKind dailyRollup{"sensor_daily", "day", "%Y-%m-%d", "+1 day"};

namespace {

// Replaces every "{t}", "{c}", "{f}" and "{s}" of text with the kind's table,
// column, format and step.
std::string expand(std::string_view text, const RollupKind& k) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '{' && i + 2 < text.size() && text[i + 2] == '}') {
            switch (text[i + 1]) {
            case 't': out += k.table; i += 2; continue;
            case 'c': out += k.column; i += 2; continue;
            case 'f': out += k.format; i += 2; continue;
            case 's': out += k.step; i += 2; continue;
            }
        }
        out += text[i];
    }
    return out;
}

// Rows are what the server inserts; sums are kept as SQLite's AVG adds them, in
// the order of the index, so an average from a bucket is the average of its rows
// to the last bit. The id clusters the rows of one bucket period on few pages, so
// that a commit rewrites few of them; the unique index is written only when a
// bucket is new.
constexpr std::string_view rollupTable = R"(
CREATE TABLE {t} (
  id INTEGER PRIMARY KEY,
  sensor_key TEXT NOT NULL,
  {c} TEXT NOT NULL,
  readings INTEGER NOT NULL,
  last_time TEXT NOT NULL,
  temp_count INTEGER NOT NULL,
  temp_sum REAL NOT NULL,
  temp_min REAL,
  temp_max REAL,
  humi_count INTEGER NOT NULL,
  humi_sum REAL NOT NULL,
  humi_min REAL,
  humi_max REAL,
  dirty INTEGER NOT NULL DEFAULT 0,
  UNIQUE (sensor_key, {c})
);
CREATE INDEX {t}_dirty ON {t} (sensor_key) WHERE dirty;)";

// The aggregate columns of a bucket from raw rows, in the order of the table.
constexpr std::string_view aggregates =
    "count(*), max(timestamp), count(temperature), coalesce(sum(temperature), 0.0), min(temperature), "
    "max(temperature), count(humidity), coalesce(sum(humidity), 0.0), min(humidity), max(humidity)";

// Adds the new row to its bucket. A row older than the newest of its bucket (the
// clock was set back, or an import in any order) is added out of the order of the
// index, so the bucket is marked to be summed again from its raw rows before it is
// next answered; marking keeps such inserts as cheap as the others.
constexpr std::string_view rollupTriggerStatements = R"(
  INSERT INTO {t} (sensor_key, {c}, readings, last_time, temp_count, temp_sum, temp_min, temp_max,
                   humi_count, humi_sum, humi_min, humi_max)
  VALUES (NEW.sensor_key, strftime('{f}', NEW.timestamp), 1, NEW.timestamp,
          NEW.temperature IS NOT NULL, coalesce(0.0 + NEW.temperature, 0.0), NEW.temperature, NEW.temperature,
          NEW.humidity IS NOT NULL, coalesce(0.0 + NEW.humidity, 0.0), NEW.humidity, NEW.humidity)
  ON CONFLICT (sensor_key, {c}) DO UPDATE SET
    readings = readings + 1,
    last_time = max(last_time, excluded.last_time),
    temp_count = temp_count + excluded.temp_count,
    temp_sum = temp_sum + excluded.temp_sum,
    temp_min = min(coalesce(temp_min, excluded.temp_min), coalesce(excluded.temp_min, temp_min)),
    temp_max = max(coalesce(temp_max, excluded.temp_max), coalesce(excluded.temp_max, temp_max)),
    humi_count = humi_count + excluded.humi_count,
    humi_sum = humi_sum + excluded.humi_sum,
    humi_min = min(coalesce(humi_min, excluded.humi_min), coalesce(excluded.humi_min, humi_min)),
    humi_max = max(coalesce(humi_max, excluded.humi_max), coalesce(excluded.humi_max, humi_max)),
    dirty = max(dirty, excluded.last_time < last_time);)";

// The raw rows of the bucket of the row being updated.
constexpr std::string_view bucketRows =
    "FROM sensor_data WHERE sensor_key = {t}.sensor_key AND timestamp >= {t}.{c} "
    "AND timestamp < strftime('{f}', {t}.{c}, '{s}') AND strftime('{f}', timestamp) = {t}.{c}";

std::string withAggregates(std::string_view text, const RollupKind& k) {
    std::string s(text);
    for (auto [marker, value] : {std::pair{std::string_view("{aggregates}"), aggregates},
                                 std::pair{std::string_view("{bucketRows}"), bucketRows}})
        for (size_t at; (at = s.find(marker)) != std::string::npos;) s.replace(at, marker.size(), value);
    return expand(s, k);
}

}  // namespace

std::string createRollupsSQL() {
    std::string sql = "DROP TRIGGER IF EXISTS sensor_data_rollup;";
    for (const RollupKind* k : {&hourlyRollup, &dailyRollup})
        sql += "DROP TABLE IF EXISTS " + std::string(k->table) + ";" + expand(rollupTable, *k);
    sql += "\nCREATE TRIGGER sensor_data_rollup AFTER INSERT ON sensor_data\n"
           "WHEN strftime('%Y-%m-%d %H:00:00', NEW.timestamp) IS NOT NULL\nBEGIN";
    for (const RollupKind* k : {&hourlyRollup, &dailyRollup}) sql += withAggregates(rollupTriggerStatements, *k);
    sql += "\nEND;\n"
           "DROP TABLE IF EXISTS rollup_build;\n"
           // The position of a pending build: the next sensor key and day to sum.
           "CREATE TABLE rollup_build (next_key TEXT NOT NULL, next_day TEXT NOT NULL);\n"
           "INSERT INTO rollup_build VALUES ('', '');";
    return sql;
}

std::string settleSQL(const RollupKind& k) {
    // A bucket whose raw rows are partly gone keeps its sums as they were added.
    return withAggregates(
        "UPDATE {t} SET (readings, last_time, temp_count, temp_sum, temp_min, temp_max, humi_count, humi_sum, "
        "humi_min, humi_max) = (SELECT {aggregates} {bucketRows}), dirty = 0 "
        "WHERE dirty AND readings = (SELECT count(*) {bucketRows});"
        "UPDATE {t} SET dirty = 0 WHERE dirty;",
        k);
}

std::string rebuildDaySQL(const RollupKind& k) {
    return withAggregates(
        "INSERT OR REPLACE INTO {t} (sensor_key, {c}, readings, last_time, temp_count, temp_sum, temp_min, temp_max, "
        "humi_count, humi_sum, humi_min, humi_max) "
        "SELECT sensor_key, strftime('{f}', timestamp) AS bucket, {aggregates} FROM sensor_data "
        "WHERE sensor_key = ?1 AND timestamp >= ?2 AND timestamp < ?3 AND strftime('%Y-%m-%d', timestamp) = ?2 "
        "GROUP BY bucket",
        k);
}

}  // namespace sensor
