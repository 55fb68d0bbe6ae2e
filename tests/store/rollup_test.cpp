// Hourly and daily history from the rollups, against the real program and a real
// data.db: the same answers as the plain averaging statements wherever the raw rows
// still exist, rollups built once for an old database, kept up by the trigger for
// rows that other programs add (in order or after the clock was set back), and a
// year of daily points although raw rows are kept 30 days only.
#include "store/schema.h"
#include "support/web_client.h"

#include <charconv>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

using namespace sensor;

namespace {

const char* const rollupConfig = R"({"modbus_servers":[{"name":"gw","ip":"127.0.0.1","port":1,"sensors":[]}],
"auth":{"username":"admin","password":"secret"},"web":{"port":PORT},"read_interval_sec":10})";

const std::string key = "127.0.0.2:1";

// Readings every 37 s for 45 days back, values with one decimal as a scale of 0.1
// gives them, some temperatures missing, a gap of a few hours every few days, and
// the last 6 hours stored a second time, 20 minutes earlier, as after a clock set
// back; another sensor beside them.
const char* const oldDatabase = R"(
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 105000)
INSERT INTO sensor_data (sensor_key, timestamp, temperature, humidity)
SELECT '127.0.0.2:1', datetime('now', 'localtime', '-' || (i * 37) || ' seconds'),
       CASE WHEN i % 97 = 0 THEN NULL ELSE ((i * 7919) % 400) * 0.1 - 5 END, ((i * 104729) % 1000) * 0.1
FROM n WHERE (i / 400) % 23 != 5;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 600)
INSERT INTO sensor_data (sensor_key, timestamp, temperature, humidity)
SELECT '127.0.0.2:1', datetime('now', 'localtime', '-' || (i * 37 + 1200) || ' seconds'), (i % 50) * 0.3, 40.7
FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)
INSERT INTO sensor_data (sensor_key, timestamp, temperature, humidity)
SELECT '127.0.0.2:9', datetime('now', 'localtime', '-' || (i * 600) || ' seconds'), 99.9, 11.1 FROM n;
)";

std::string numberText(double d) {
    char buf[32];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, d).ptr);
}

// The answer the plain averaging statement gives on the file now, as the API writes it.
std::string plainAnswer(const std::string& dbPath, long days) {
    const char* format = days > 30 ? "%Y-%m-%d" : "%Y-%m-%d %H:00:00";
    std::string sql = std::string("SELECT strftime('") + format +
                      "', timestamp) AS b, AVG(temperature), AVG(humidity) FROM sensor_data WHERE sensor_key = ?1 "
                      "AND timestamp >= datetime('now', 'localtime', ?2) GROUP BY b ORDER BY b";
    sqlite3* c = nullptr;
    EXPECT_EQ(sqlite3_open(dbPath.c_str(), &c), SQLITE_OK);
    sqlite3_busy_timeout(c, 10000);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(c, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(c);
    const std::string modifier = std::to_string(-days) + " days";
    sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, modifier.c_str(), -1, SQLITE_TRANSIENT);
    std::string t, h, ts;
    while (sqlite3_step(st) == SQLITE_ROW) {
        if (sqlite3_column_type(st, 1) == SQLITE_NULL || sqlite3_column_type(st, 2) == SQLITE_NULL) continue;
        if (!t.empty()) t += ',', h += ',';
        t += numberText(sqlite3_column_double(st, 1));
        h += numberText(sqlite3_column_double(st, 2));
        ts += (ts.empty() ? "\"" : ",\"") + std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + "\"";
    }
    sqlite3_finalize(st);
    sqlite3_close(c);
    if (ts.empty()) return R"({"humidity":null,"temperature":null,"timestamps":null})";
    return R"({"humidity":[)" + h + R"(],"temperature":[)" + t + R"(],"timestamps":[)" + ts + "]}";
}

// The API's answer for days, checked against the plain statement run just before
// and just after it (a second boundary may pass in between; then it is asked again).
void expectSameAsPlain(int port, const std::string& db, long days) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::string before = plainAnswer(db, days);
        HttpReply r = request(port, "GET", "/api/history-range?sensor_key=" + key + "&days=" + std::to_string(days),
                              {{"Authorization", basicAuth("admin", "secret")}});
        std::string after = plainAnswer(db, days);
        if (before != after) continue;
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.body, before) << days << " days";
        return;
    }
    ADD_FAILURE() << "the plain answer kept changing for " << days << " days";
}

TEST(Rollups, AnswersEqualThePlainStatementsWhileRawRowsExist) {
    SensorServer server(rollupConfig, oldDatabase);
    ASSERT_TRUE(server.process->waitFor("小时和每日汇总已生成")) << server.process->err();
    EXPECT_EQ(occurrences(server.process->err(), "开始由已存的读数生成小时和每日汇总"), 1);
    // Raw rows beyond 30 days are gone once the build is done; ranges within 30 days
    // still have all of theirs.
    ASSERT_TRUE(server.process->waitFor("超过30天的旧数据")) << server.process->err();
    const std::string db = server.dir.file("data.db");
    for (long days : {3, 7, 29, 30}) expectSameAsPlain(server.port, db, days);

    // Rows added by another program while the server runs: new ones in order, then
    // the last hour again a quarter of an hour earlier, as after the clock was set back.
    runSql(server.dir.file("data.db"), R"(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100)
INSERT INTO sensor_data (sensor_key, timestamp, temperature, humidity)
SELECT '127.0.0.2:1', datetime('now', 'localtime', '+' || (i * 10) || ' seconds'), i * 0.1 + 0.7, 33.3 FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 360)
INSERT INTO sensor_data (sensor_key, timestamp, temperature, humidity)
SELECT '127.0.0.2:1', datetime('now', 'localtime', '-' || (i * 10 + 900) || ' seconds'), i * 0.1 - 3.3, 0.1 * i FROM n;)");
    for (long days : {3, 7, 30}) expectSameAsPlain(server.port, db, days);
}

TEST(Rollups, AYearOfDailyPointsOutlivesTheRawRowsAndTheBuildRunsOnce) {
    TempDir dir;
    const std::string db = dir.file("data.db");
    runSql(db, std::string(createSensorDataSQL) + createIndexSQL + createAlarmLogSQL + oldDatabase);
    // The daily averages of the plain statement before retention removes the old rows.
    const auto before = nlohmann::json::parse(plainAnswer(db, 365));
    const int port = freePort();
    std::string config = rollupConfig;
    config.replace(config.find("PORT"), 4, std::to_string(port));
    dir.write("config.json", config);
    auto year = [&] {
        return request(port, "GET", "/api/history-range?sensor_key=" + key + "&days=365",
                       {{"Authorization", basicAuth("admin", "secret")}});
    };

    std::string answer;
    {
        Process first(sensorBinary, {}, dir.path);
        // A year of rows to sum: minutes under an emulator on a busy machine.
        ASSERT_TRUE(first.waitFor("超过30天的旧数据", std::chrono::minutes(3))) << first.err();
        ASSERT_TRUE(waitForPort(port));
        answer = year().body;
        EXPECT_LE(nlohmann::json::parse(plainAnswer(db, 365))["timestamps"].size(), 31u);
    }
    // A restart finds the rollups complete: no build, the same year.
    {
        Process again(sensorBinary, {}, dir.path);
        ASSERT_TRUE(again.waitFor("Web 服务启动在")) << again.err();
        ASSERT_TRUE(waitForPort(port));
        EXPECT_EQ(year().body, answer);
        EXPECT_EQ(occurrences(again.err(), "汇总"), 0) << again.err();
    }

    // Rows imported while the server is stopped, in reverse order, are summed by the
    // database itself.
    runSql(db, R"(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)
INSERT INTO sensor_data (sensor_key, timestamp, temperature, humidity)
SELECT '127.0.0.2:1', datetime('now', 'localtime', '-' || (i * 13) || ' seconds'), i * 0.1 + 0.3, 50.5 FROM n;)");
    Process third(sensorBinary, {}, dir.path);
    ASSERT_TRUE(third.waitFor("Web 服务启动在")) << third.err();
    ASSERT_TRUE(waitForPort(port));
    for (long days : {3, 30}) expectSameAsPlain(port, db, days);

    // Every day of the 45 is there with the averages of all its readings.
    auto after = nlohmann::json::parse(answer);
    EXPECT_GE(after["timestamps"].size(), 45u) << answer;
    EXPECT_EQ(after, before);
}

}  // namespace
