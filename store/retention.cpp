// Retention of readings and rollups, and the one-time build of the rollups from
// the readings stored before they existed.
#include "core/clock.h"
#include "core/log.h"
#include "store/schema.h"
#include "store/store.h"

#include <chrono>

namespace sensor {

namespace {

// Deletes with sql; reports the count to logDone when rows went, or logs the
// failure after failedText.
void trim(Connection& c, const std::string& sql, const std::vector<SqlValue>& params, std::string_view failedText,
          const std::function<void(long long)>& logDone) {
    auto r = c.exec(sql, params);
    if (!r) {
        logf("%s %v", failedText, r.error());
        return;
    }
    if (r.value() > 0) logDone(r.value());
}

}  // namespace

void Store::cleanOldData() {
    std::lock_guard lock(writerMutex_);
    trim(writer_, "DELETE FROM sensor_data WHERE timestamp < datetime('now', 'localtime','-30 days')", {},
         "清理旧数据失败:", [](long long n) { logf("已清理 %d 条超过30天的旧数据", n); });
    trimKeptReadings();
    if (!rollupsReady_) return;
    const long hourlyDays = options_.hourlyRetentionDays, dailyDays = options_.dailyRetentionDays;
    trim(writer_,
         "DELETE FROM sensor_hourly WHERE hour < strftime('%Y-%m-%d %H:00:00', 'now', 'localtime', ?)",
         {format("-%d days", hourlyDays)}, "清理小时汇总失败:",
         [&](long long n) { logf("已清理 %d 条超过%d天的小时汇总", n, hourlyDays); });
    trim(writer_, "DELETE FROM sensor_daily WHERE day < date('now', 'localtime', ?)", {format("-%d days", dailyDays)},
         "清理每日汇总失败:", [&](long long n) { logf("已清理 %d 条超过%d天的每日汇总", n, dailyDays); });
}

void Store::buildRollups(std::stop_token stop) {
    if (rollupsReady_) return;
    auto position = [&]() -> std::optional<std::pair<std::string, std::string>> {
        std::optional<std::pair<std::string, std::string>> at;
        writer_.query("SELECT next_key, next_day FROM rollup_build", {},
                      [&](const SqlRow& row) { at = std::pair{row.text(0), row.text(1)}; });
        return at;
    };
    {
        std::lock_guard lock(writerMutex_);
        if (!position()) return;  // the rollup tables could not be made
        // A database without readings has nothing to sum: no log lines.
        auto any = writer_.scalarText("SELECT 1 FROM sensor_data LIMIT 1");
        if (any && !any->has_value()) {
            writer_.exec("DROP TABLE rollup_build");
            rollupsReady_ = true;
            return;
        }
    }
    logLine("开始由已存的读数生成小时和每日汇总");
    const Instant started = nowInstant();
    long long days = 0;
    while (!stop.stop_requested()) {
        // One sensor's day per transaction, so that commits of readings wait little;
        // a stop leaves the position for the next start.
        std::lock_guard lock(writerMutex_);
        auto at = position();
        if (!at) return;
        auto [key, day] = *at;
        // The first day with rows at or after the position: of this sensor, else of the next one.
        auto found = writer_.scalarText("SELECT min(timestamp) FROM sensor_data WHERE sensor_key = ? AND timestamp >= ?",
                                        {key, day});
        if (!found) {
            logf("生成汇总失败: %v", found.error());
            return;
        }
        const std::optional<std::string>& first = found.value();
        if (!first) {
            auto next = writer_.scalarText("SELECT min(sensor_key) FROM sensor_data WHERE sensor_key > ?", {key});
            if (!next) {
                logf("生成汇总失败: %v", next.error());
                return;
            }
            if (!next->has_value()) {
                writer_.exec("DROP TABLE rollup_build");
                rollupsReady_ = true;
                logf("小时和每日汇总已生成: %d 天的读数, 用时 %.1f 秒", days,
                     std::chrono::duration<double>(elapsedSince(started)).count());
                return;
            }
            writer_.exec("UPDATE rollup_build SET next_key = ?, next_day = ''", {**next});
            continue;
        }
        // The day of that row, and where the search goes on: past the row in any case,
        // even when its text is no date or names another day.
        std::string thisDay, nextDay, after;
        writer_.query("SELECT date(?1), date(?1, '+1 day'), max(coalesce(date(?1, '+1 day'), ''), ?1 || char(1))",
                      {*first}, [&](const SqlRow& row) {
                          thisDay = row.text(0);
                          nextDay = row.text(1);
                          after = row.text(2);
                      });
        writer_.exec("BEGIN");
        Status err;
        if (!thisDay.empty()) {
            for (const RollupKind* k : {&hourlyRollup, &dailyRollup})
                if (!err)
                    if (auto r = writer_.exec(rebuildDaySQL(*k), {key, thisDay, nextDay}); !r) err = r.error();
        }
        if (!err)
            if (auto r = writer_.exec("UPDATE rollup_build SET next_day = ?", {after}); !r) err = r.error();
        if (!err)
            if (auto r = writer_.exec("COMMIT"); !r) err = r.error();
        if (err) {
            if (writer_.inTransaction()) writer_.exec("ROLLBACK");
            logf("生成汇总失败: %v", *err);
            return;
        }
        ++days;
    }
}

void cleanOldDataRoutine(Store& store, std::stop_token stop) {
    // The build comes first, so that no reading leaves before it is summed.
    store.buildRollups(stop);
    while (!stop.stop_requested()) {
        store.cleanOldData();
        WallTime now = nowInstant().wall;
        sleepFor(nextLocalMidnight(now) - now, stop);
    }
}

}  // namespace sensor
