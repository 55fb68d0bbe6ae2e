// The queries of the history and alarm API.
#include "core/format.h"
#include "core/log.h"
#include "store/alarm_rows.h"
#include "store/schema.h"
#include "store/store.h"

namespace sensor {

namespace {

// The readings of the last day; with after, only those later than ?2. The text
// bound lets the index skip the earlier rows, and julianday takes "08:05:09.500"
// and "08:05:09.5" for the one time they are, which as texts they are not.
std::string recentSQL(bool after) {
    return std::string("SELECT timestamp, temperature, humidity FROM sensor_data WHERE sensor_key = ?1 AND "
                       "timestamp >= datetime('now', 'localtime', '-1 day') ") +
           (after ? "AND timestamp >= ?2 AND julianday(timestamp) > julianday(?2) " : "") + "ORDER BY timestamp ASC";
}

const char* const rangeReadingsSQL =
    "SELECT timestamp, temperature, humidity FROM sensor_data WHERE sensor_key = ? AND timestamp >= "
    "datetime('now', 'localtime',?) ORDER BY timestamp ASC";
const char* const rangeHourlySQL =
    "SELECT strftime('%Y-%m-%d %H:00:00', timestamp) as hour, AVG(temperature) as avg_temp, AVG(humidity) as "
    "avg_humi \n\t\t         FROM sensor_data WHERE sensor_key = ? AND timestamp >= datetime('now', 'localtime',?) "
    "GROUP BY hour ORDER BY hour ASC";
const char* const rangeDailySQL =
    "SELECT strftime('%Y-%m-%d', timestamp) as day, AVG(temperature) as avg_temp, AVG(humidity) as avg_humi "
    "\n\t\t         FROM sensor_data WHERE sensor_key = ? AND timestamp >= datetime('now', 'localtime',?) GROUP BY "
    "day ORDER BY day ASC";
// The readings of the day, and the kept readings of it from before the oldest
// reading left of the sensor.
const char* const daySQL =
    "SELECT timestamp, temperature, humidity FROM sensor_data WHERE sensor_key = ?1 AND date(timestamp) = ?2 "
    "UNION ALL SELECT timestamp, temperature, humidity FROM kept_reading WHERE sensor_key = ?1 "
    "AND date(timestamp) = ?2 AND timestamp < coalesce((SELECT min(timestamp) FROM sensor_data WHERE sensor_key = ?1), "
    "'~') ORDER BY timestamp ASC";
const char* const alarmsSQL =
    "\n\t\tSELECT id, alarm_type, threshold, current_value, start_time, end_time, duration, mail_sent \n\t\tFROM "
    "alarm_log WHERE sensor_key = ? ORDER BY start_time DESC LIMIT 5";

// The start of the window, its bucket and the next bucket, from one reading of
// the clock. Parameters: the modifier ("-7 days").
std::string boundsSQL(const RollupKind& k) {
    return format("SELECT s, strftime('%s', s), strftime('%s', s, '%s') FROM (SELECT datetime('now', 'localtime', ?) AS s)",
                  k.format, k.format, k.step);
}

// The averages of the window from the rollups: the first bucket, which the window
// may start inside, from the raw rows as the plain query averages them, every later
// bucket from the rollup. A first day whose raw rows are all gone comes from the
// rollup whole. Parameters: key, window start, first bucket, next bucket.
std::string rollupRangeSQL(const RollupKind& k, bool wholeFirstWhenGone) {
    std::string sql = format(
        "SELECT strftime('%s', timestamp) AS bucket, AVG(temperature), AVG(humidity) FROM sensor_data "
        "WHERE sensor_key = ?1 AND timestamp >= ?2 AND timestamp < ?4 GROUP BY bucket "
        "UNION ALL SELECT %s, temp_sum / temp_count, humi_sum / humi_count FROM %s WHERE sensor_key = ?1 AND %s >= ?4 ",
        k.format, k.column, k.table, k.column);
    if (wholeFirstWhenGone)
        sql += format(
            "UNION ALL SELECT %s, temp_sum / temp_count, humi_sum / humi_count FROM %s WHERE sensor_key = ?1 AND %s = ?3 "
            "AND NOT EXISTS (SELECT 1 FROM sensor_data WHERE sensor_key = ?1 AND timestamp >= ?3 AND timestamp < ?4) ",
            k.column, k.table, k.column);
    return sql + "ORDER BY 1";
}

}  // namespace

Result<Series> Store::series(const std::string& sql, const std::vector<SqlValue>& params, bool storedTimes) {
    Series s;
    s.storedTimes = storedTimes;
    Status err = withReader([&](Connection& c) {
        return c.query(sql, params, [&](const SqlRow& row) {
            // A row that cannot be read as (text, number, number) is skipped.
            auto t = row.optText(0);
            auto temp = row.optNumber(1);
            auto humi = row.optNumber(2);
            if (!t || !temp || !humi) return;
            s.timestamps.push_back(*t);
            s.temperature.push_back(*temp);
            s.humidity.push_back(*humi);
        });
    });
    if (err) return *err;
    return s;
}

Result<Series> Store::recent(const std::string& key, const std::optional<std::string>& after) {
    if (!after) return series(recentSQL(false), {key}, true);
    return series(recentSQL(true), {key, *after}, true);
}

Result<Series> Store::historyDay(const std::string& key, const std::string& date) {
    return series(daySQL, {key, date}, true);
}

Result<Series> Store::historyRange(const std::string& key, long days) {
    std::string modifier = format("-%d days", days);
    if (days <= 2) return series(rangeReadingsSQL, {key, modifier}, true);
    bool daily = days > 30;
    auto plain = [&] { return series(daily ? rangeDailySQL : rangeHourlySQL, {key, modifier}, false); };
    if (!rollupsReady_) return plain();
    const RollupKind& kind = daily ? dailyRollup : hourlyRollup;
    {
        std::lock_guard lock(writerMutex_);
        // An answer a little off is better than none: the failure is logged only.
        if (auto err = writer_.script(settleSQL(kind))) logf("重算汇总失败: %v", *err);
    }
    std::vector<SqlValue> params{key};
    bool outOfRange = false;
    Status err = withReader([&](Connection& c) {
        return c.query(boundsSQL(kind), {modifier}, [&](const SqlRow& row) {
            for (int col = 0; col < 3; ++col) params.push_back(row.text(col));
            outOfRange = row.isNull(0);
        });
    });
    if (err) return *err;
    // A window start before the dates SQLite knows matches no row in the plain statement.
    if (outOfRange) return plain();
    // Only a daily window reaches back beyond the raw rows.
    return series(rollupRangeSQL(kind, daily), params, false);
}

std::optional<AlarmEntry> alarmOfRow(const SqlRow& row, const std::string& key) {
    auto id = row.optInteger(0);
    auto type = row.optText(1);
    auto threshold = row.optNumber(2);
    auto current = row.optNumber(3);
    auto duration = row.optInteger(6);
    auto mailSent = row.optFlag(7);
    if (!id || !type || !threshold || !current || !duration || !mailSent) return std::nullopt;
    AlarmEntry a;
    a.id = *id;
    a.alarmType = *type;
    a.threshold = *threshold;
    a.currentValue = *current;
    a.startTime = row.optText(4);
    a.endTime = row.optText(5);
    a.duration = *duration;
    a.mailSent = *mailSent;
    a.sensorKey = key;
    return a;
}

Status completeAlarm(Connection& c, AlarmEntry& a) {
    Status err = c.query("SELECT ack_time, ack_user, note FROM alarm_ack WHERE alarm_id = ?", {a.id},
                         [&](const SqlRow& r) { a.ack = AlarmAck{r.text(0), r.text(1), r.text(2)}; });
    if (!err)
        err = c.query("SELECT 1 FROM alarm_silenced WHERE alarm_id = ?", {a.id},
                      [&](const SqlRow&) { a.silenced = true; });
    if (!err)
        err = c.query(
            "SELECT d.channel, d.state, d.sent_time, d.last_error FROM notify_delivery d "
            "JOIN notify_event e ON e.id = d.event_id "
            "WHERE e.alarm_id = ? AND e.kind = '" + std::string(wireName(EventKind::Alarm)) + "' ORDER BY d.id",
            {a.id}, [&](const SqlRow& r) {
                a.deliveries.push_back({r.text(0), r.text(1), r.optText(2), r.optText(3)});
            });
    return err;
}

Result<std::vector<AlarmEntry>> Store::latestAlarms(const std::string& key) {
    std::vector<AlarmEntry> list;
    Status err = withReader([&](Connection& c) -> Status {
        Status err = c.query(alarmsSQL, {key}, [&](const SqlRow& row) {
            if (auto a = alarmOfRow(row, key)) list.push_back(std::move(*a));
        });
        for (AlarmEntry& a : list)
            if (!err) err = completeAlarm(c, a);
        return err;
    });
    if (err) return *err;
    return list;
}

Result<std::optional<AlarmEntry>> Store::alarmById(long long id) {
    std::optional<AlarmEntry> found;
    Status err = withReader([&](Connection& c) -> Status {
        Status err = c.query(
            "SELECT id, alarm_type, threshold, current_value, start_time, end_time, duration, mail_sent, sensor_key "
            "FROM alarm_log WHERE id = ?",
            {id}, [&](const SqlRow& row) { found = alarmOfRow(row, row.text(8)); });
        if (!err && found) err = completeAlarm(c, *found);
        return err;
    });
    if (err) return *err;
    return found;
}

}  // namespace sensor
