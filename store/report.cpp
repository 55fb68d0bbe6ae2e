// The query of the printable report: one sensor's values and alarm episodes over
// a range of days.
#include "core/log.h"
#include "core/vocabulary.h"
#include "store/alarm_rows.h"
#include "store/history.h"
#include "store/schema.h"

namespace sensor {

namespace {

// The sums of the days: count, then min, max and average of each value.
const char* const dailyStatsSQL =
    "SELECT sum(readings), min(temp_min), max(temp_max), sum(temp_sum) / nullif(sum(temp_count), 0), "
    "min(humi_min), max(humi_max), sum(humi_sum) / nullif(sum(humi_count), 0) FROM sensor_daily "
    "WHERE sensor_key = ?1 AND day >= ?2 AND day < ?3";
// The same from the readings, while the sums are still being built.
const char* const rawStatsSQL =
    "SELECT count(*), min(temperature), max(temperature), avg(temperature), min(humidity), max(humidity), "
    "avg(humidity) FROM sensor_data WHERE sensor_key = ?1 AND timestamp >= ?2 AND timestamp < ?3";

// The episodes that overlap the days, with the seconds of them inside the days.
// Parameters: key, first day, day after the last, now.
const char* const episodesSQL =
    "SELECT id, alarm_type, threshold, current_value, start_time, end_time, duration, mail_sent, "
    "max(0, CAST(round((julianday(min(coalesce(end_time, ?4), ?3)) - julianday(max(start_time, ?2))) * 86400) "
    "AS INTEGER)) FROM alarm_log WHERE sensor_key = ?1 AND start_time < ?3 AND coalesce(end_time, ?4) >= ?2 "
    "ORDER BY start_time, id";

// The highest or lowest value of the readings and kept readings of a time.
// Parameters: key, start, end.
std::string peakSQL(const char* aggregate, const char* column) {
    return std::string("SELECT ") + aggregate + "(v) FROM (SELECT " + column +
           " AS v FROM sensor_data WHERE sensor_key = ?1 AND timestamp >= ?2 AND timestamp <= ?3 UNION ALL SELECT " +
           column + " FROM kept_reading WHERE sensor_key = ?1 AND timestamp >= ?2 AND timestamp <= ?3)";
}

}  // namespace

Result<SensorReport> History::report(const std::string& key, const std::string& from, const std::string& to,
                                   const std::string& now) {
    if (rollupsReady_)
        if (auto err = db_.writer()->script(settleSQL(dailyRollup))) logf("重算汇总失败: %v", *err);
    SensorReport report;
    Status err = readings_.queryCommitted([&](Connection& c) -> Status {
        Status e = c.query(rollupsReady_ ? dailyStatsSQL : rawStatsSQL, {key, from, to}, [&](const SqlRow& r) {
            report.readings = r.optInteger(0).value_or(0);
            report.temperature = {r.optNumber(1), r.optNumber(2), r.optNumber(3)};
            report.humidity = {r.optNumber(4), r.optNumber(5), r.optNumber(6)};
        });
        if (e) return e;
        e = c.query(episodesSQL, {key, from, to, now}, [&](const SqlRow& r) {
            auto alarm = alarmOfRow(r, key);
            if (!alarm) return;
            const long long inside = r.optInteger(8).value_or(0);
            const bool offline = alarmTypeNamed(alarm->alarmType) == AlarmType::Offline;
            (offline ? report.offlineSeconds : report.outOfRangeSeconds) += inside;
            report.excursions.push_back({std::move(*alarm), std::nullopt});
        });
        for (Excursion& x : report.excursions) {
            if (e) break;
            e = completeAlarm(c, x.alarm);
            const auto type = alarmTypeNamed(x.alarm.alarmType);
            if (e || !type || typeInfo(*type).watch == Watch::Answer || !x.alarm.startTime) continue;
            const char* column = typeInfo(*type).watch == Watch::Temperature ? "temperature" : "humidity";
            auto peak = c.scalarText(peakSQL(typeInfo(*type).above ? "max" : "min", column),
                                     {key, *x.alarm.startTime, x.alarm.endTime.value_or(now)});
            if (!peak) e = peak.error();
            else if (peak->has_value()) x.peak = std::stod(**peak);
        }
        return e;
    });
    if (err) return *err;
    return report;
}

}  // namespace sensor
