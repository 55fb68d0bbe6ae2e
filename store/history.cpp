#include "store/history.h"

#include "core/format.h"
#include "core/log.h"
#include "store/schema.h"

namespace sensor {

namespace {

// The rows of select from the stored readings and from the queued ones (the table
// written as {} in select), of one statement.
std::string storedAndQueued(const std::string& select) {
    const size_t at = select.find("{}");
    std::string stored = select, queued = select;
    return stored.replace(at, 2, "sensor_data") + " UNION ALL " + queued.replace(at, 2, "temp.queued_reading");
}

// The readings of the last day; with after, only those later than ?2. The text
// bound lets the index skip the earlier rows, and julianday takes "08:05:09.500"
// and "08:05:09.5" for the one time they are, which as texts they are not.
std::string recentSQL(bool after) {
    return storedAndQueued(std::string("SELECT timestamp, temperature, humidity FROM {} WHERE sensor_key = ?1 AND "
                                       "timestamp >= datetime('now', 'localtime', '-1 day')") +
                           (after ? " AND timestamp >= ?2 AND julianday(timestamp) > julianday(?2)" : "")) +
           " ORDER BY timestamp ASC";
}

const std::string rangeReadingsSQL = storedAndQueued(
    "SELECT timestamp, temperature, humidity FROM {} WHERE sensor_key = ?1 AND timestamp >= "
    "datetime('now', 'localtime', ?2)") + " ORDER BY timestamp ASC";
const char* const rangeHourlySQL =
    "SELECT strftime('%Y-%m-%d %H:00:00', timestamp) as hour, AVG(temperature) as avg_temp, AVG(humidity) as "
    "avg_humi \n\t\t         FROM sensor_data WHERE sensor_key = ? AND timestamp >= datetime('now', 'localtime',?) "
    "GROUP BY hour ORDER BY hour ASC";
const char* const rangeDailySQL =
    "SELECT strftime('%Y-%m-%d', timestamp) as day, AVG(temperature) as avg_temp, AVG(humidity) as avg_humi "
    "\n\t\t         FROM sensor_data WHERE sensor_key = ? AND timestamp >= datetime('now', 'localtime',?) GROUP BY "
    "day ORDER BY day ASC";
// The readings of the day, and the kept readings of it from before the oldest
// reading left of the sensor (the queued ones are newer than the stored ones).
const std::string daySQL =
    storedAndQueued("SELECT timestamp, temperature, humidity FROM {} WHERE sensor_key = ?1 AND date(timestamp) = ?2") +
    " UNION ALL SELECT timestamp, temperature, humidity FROM kept_reading WHERE sensor_key = ?1 "
    "AND date(timestamp) = ?2 AND timestamp < coalesce((SELECT min(timestamp) FROM sensor_data WHERE sensor_key = ?1), "
    "(SELECT min(timestamp) FROM temp.queued_reading WHERE sensor_key = ?1), '~') ORDER BY timestamp ASC";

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

History::History(Database& db, Readings& readings, RecordChains& chains)
    : db_(db), readings_(readings), chains_(chains) {
    auto pending =
        db.writer()->scalarText("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'rollup_build'");
    rollupsReady_ = pending && pending->value_or("1") == "0";
}

namespace {

// Appends the rows of sql to s; a row that cannot be read as (text, number, number) is skipped.
Status collect(Connection& c, const std::string& sql, const std::vector<SqlValue>& params, Series& s) {
    return c.query(sql, params, [&](const SqlRow& row) {
        auto t = row.optText(0);
        auto temp = row.optNumber(1);
        auto humi = row.optNumber(2);
        if (!t || !temp || !humi) return;
        s.timestamps.push_back(*t);
        s.temperature.push_back(*temp);
        s.humidity.push_back(*humi);
    });
}

}  // namespace

Result<Series> History::series(const std::string& sql, const std::vector<SqlValue>& params, bool storedTimes) {
    Series s;
    s.storedTimes = storedTimes;
    if (Status err = readings_.queryWrites([&](Connection& c) { return collect(c, sql, params, s); })) return *err;
    return s;
}

Result<Series> History::readingSeries(const std::string& key, const std::string& sql,
                                      const std::vector<SqlValue>& params) {
    Series s;
    if (Status err = readings_.queryReadings(key, [&](Connection& c) { return collect(c, sql, params, s); }))
        return *err;
    return s;
}

Result<Series> History::recent(const std::string& key, const std::optional<std::string>& after) {
    if (!after) return readingSeries(key, recentSQL(false), {key});
    return readingSeries(key, recentSQL(true), {key, *after});
}

Result<Series> History::day(const std::string& key, const std::string& date) {
    return readingSeries(key, daySQL, {key, date});
}

Result<Series> History::range(const std::string& key, long days) {
    std::string modifier = format("-%d days", days);
    if (days <= 2) return readingSeries(key, rangeReadingsSQL, {key, modifier});
    bool daily = days > 30;
    auto plain = [&] { return series(daily ? rangeDailySQL : rangeHourlySQL, {key, modifier}, false); };
    if (!rollupsReady_) return plain();
    const RollupKind& kind = daily ? dailyRollup : hourlyRollup;
    // An answer a little off is better than none: the failure is logged only.
    if (auto err = db_.writer()->script(settleSQL(kind))) logf("重算汇总失败: %v", *err);
    std::vector<SqlValue> params{key};
    bool outOfRange = false;
    Status err = readings_.queryWrites([&](Connection& c) {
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

}  // namespace sensor
