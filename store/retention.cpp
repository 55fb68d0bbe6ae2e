// Retention of readings and rollups, and the one-time build of the rollups from
// the readings stored before they existed.
#include "core/clock.h"
#include "core/log.h"
#include "store/history.h"
#include "store/record_chains.h"
#include "store/schema.h"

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

void History::cleanOldData() {
    auto w = db_.writer();
    trim(*w, "DELETE FROM sensor_data WHERE timestamp < datetime('now', 'localtime','-30 days')", {},
         "清理旧数据失败:", [](long long n) { logf("已清理 %d 条超过30天的旧数据", n); });
    chains_.trimKept(w, db_.options().recordRetentionDays);
    if (!rollupsReady_) return;
    const long hourlyDays = db_.options().hourlyRetentionDays, dailyDays = db_.options().dailyRetentionDays;
    trim(*w,
         "DELETE FROM sensor_hourly WHERE hour < strftime('%Y-%m-%d %H:00:00', 'now', 'localtime', ?)",
         {format("-%d days", hourlyDays)}, "清理小时汇总失败:",
         [&](long long n) { logf("已清理 %d 条超过%d天的小时汇总", n, hourlyDays); });
    trim(*w, "DELETE FROM sensor_daily WHERE day < date('now', 'localtime', ?)", {format("-%d days", dailyDays)},
         "清理每日汇总失败:", [&](long long n) { logf("已清理 %d 条超过%d天的每日汇总", n, dailyDays); });
}

void History::buildRollups(std::stop_token stop) {
    if (rollupsReady_) return;
    auto position = [](Connection& c) -> std::optional<std::pair<std::string, std::string>> {
        std::optional<std::pair<std::string, std::string>> at;
        c.query("SELECT next_key, next_day FROM rollup_build", {},
                      [&](const SqlRow& row) { at = std::pair{row.text(0), row.text(1)}; });
        return at;
    };
    {
        auto w = db_.writer();
        if (!position(*w)) return;  // the rollup tables could not be made
        // A database without readings has nothing to sum: no log lines.
        auto any = w->scalarText("SELECT 1 FROM sensor_data LIMIT 1");
        if (any && !any->has_value()) {
            w->exec("DROP TABLE rollup_build");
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
        auto w = db_.writer();
        Connection& c = *w;
        auto at = position(c);
        if (!at) return;
        auto [key, day] = *at;
        // The first day with rows at or after the position: of this sensor, else of the next one.
        auto found = c.scalarText("SELECT min(timestamp) FROM sensor_data WHERE sensor_key = ? AND timestamp >= ?",
                                        {key, day});
        if (!found) {
            logf("生成汇总失败: %v", found.error());
            return;
        }
        const std::optional<std::string>& first = found.value();
        if (!first) {
            auto next = c.scalarText("SELECT min(sensor_key) FROM sensor_data WHERE sensor_key > ?", {key});
            if (!next) {
                logf("生成汇总失败: %v", next.error());
                return;
            }
            if (!next->has_value()) {
                c.exec("DROP TABLE rollup_build");
                rollupsReady_ = true;
                logf("小时和每日汇总已生成: %d 天的读数, 用时 %.1f 秒", days,
                     std::chrono::duration<double>(elapsedSince(started)).count());
                return;
            }
            c.exec("UPDATE rollup_build SET next_key = ?, next_day = ''", {**next});
            continue;
        }
        // The day of that row, and where the search goes on: past the row in any case,
        // even when its text is no date or names another day.
        std::string thisDay, nextDay, after;
        c.query("SELECT date(?1), date(?1, '+1 day'), max(coalesce(date(?1, '+1 day'), ''), ?1 || char(1))",
                      {*first}, [&](const SqlRow& row) {
                          thisDay = row.text(0);
                          nextDay = row.text(1);
                          after = row.text(2);
                      });
        c.exec("BEGIN");
        Status err;
        if (!thisDay.empty()) {
            for (const RollupKind* k : {&hourlyRollup, &dailyRollup})
                if (!err)
                    if (auto r = c.exec(rebuildDaySQL(*k), {key, thisDay, nextDay}); !r) err = r.error();
        }
        if (!err)
            if (auto r = c.exec("UPDATE rollup_build SET next_day = ?", {after}); !r) err = r.error();
        if (!err)
            if (auto r = c.exec("COMMIT"); !r) err = r.error();
        if (err) {
            if (c.inTransaction()) c.exec("ROLLBACK");
            logf("生成汇总失败: %v", *err);
            return;
        }
        ++days;
    }
}

void cleanOldDataRoutine(History& history, std::stop_token stop) {
    // The build comes first, so that no reading leaves before it is summed.
    history.buildRollups(stop);
    while (!stop.stop_requested()) {
        history.cleanOldData();
        WallTime now = nowInstant().wall;
        sleepFor(nextLocalMidnight(now) - now, stop);
    }
}

}  // namespace sensor
