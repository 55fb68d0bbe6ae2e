// The backup as an operator uses it: the program makes it, the program is stopped,
// the file is put in place as data.db of a fresh directory, and the program started
// there serves what it served before. And a backup_time that is no time of day
// stops the start.
#include "support/web_client.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

// One sensor behind a gateway that refuses connections, so that the readings are
// those stored beforehand; the backup is due from midnight on, so at the start.
std::string configFor(int port) {
    return R"({"modbus_servers":[{"name":"gw","ip":"127.0.0.1","port":1,"sensors":[{"slave_id":1,"name":"A"}]}],
"auth":{"username":"admin","password":"secret"},"web":{"port":)" +
           std::to_string(port) + R"(},"read_interval_sec":10,"backup_time":"00:00"})";
}

// A reading a minute for the last 20 hours, and an alarm that has ended.
const char* const readings = R"(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200)
INSERT INTO sensor_data (sensor_key, timestamp, temperature, humidity)
SELECT '127.0.0.1:1', datetime('now', 'localtime', '-' || (i * 60) || ' seconds'), 20 + (i % 37) * 0.1, 40 + (i % 11)
FROM n;
INSERT INTO alarm_log (sensor_key, alarm_type, threshold, current_value, start_time, end_time, duration, mail_sent)
VALUES ('127.0.0.1:1', 'temperature_high', 23, 23.6, datetime('now', 'localtime', '-3 hours'),
        datetime('now', 'localtime', '-2 hours'), 3600, 1);)";

const std::vector<std::string> answers = {
    "/api/recent?sensor_key=127.0.0.1%3A1",
    "/api/history-range?sensor_key=127.0.0.1%3A1&days=7",
    "/api/alarms?sensor_key=127.0.0.1%3A1",
};

TEST(Restore, TheProgramServesTheReadingsOfARestoredBackup) {
    SensorServer before(configFor, readings);
    ASSERT_TRUE(before.process->waitFor("数据库备份完成: ./backup/data-")) << before.process->err();
    HttpReply backup = before.get("/api/backup");
    ASSERT_EQ(backup.status, 200);
    const auto state = nlohmann::json::parse(backup.body);
    EXPECT_TRUE(state["last_error"].is_null()) << backup.body;
    EXPECT_EQ(state["overdue"], false);
    const std::string file = state["file"].get<std::string>();
    std::vector<std::string> served;
    for (const std::string& target : answers) {
        HttpReply r = before.get(target);
        EXPECT_EQ(r.status, 200) << target;
        served.push_back(r.body);
    }
    EXPECT_EQ(nlohmann::json::parse(served[0])["timestamps"].size(), 1200u);
    ::kill(before.process->pid, SIGTERM);
    EXPECT_EQ(before.process->waitExit(), -1);

    // Restored as docs/operations.md says, into a directory that has nothing else.
    TempDir after;
    const int port = freePort();
    after.write("config.json", configFor(port));
    std::filesystem::copy_file(before.dir.file(file), after.file("data.db"));
    Process restored(sensorBinary, {}, after.path);
    ASSERT_TRUE(restored.waitFor("Web 服务启动在") && waitForPort(port)) << restored.err();
    for (size_t i = 0; i < answers.size(); ++i) {
        HttpReply r = request(port, "GET", answers[i], {{"Authorization", basicAuth("admin", "secret")}});
        EXPECT_EQ(r.status, 200) << answers[i];
        EXPECT_EQ(r.body, served[i]) << answers[i];
    }
}

TEST(Restore, ABackupTimeThatIsNoTimeOfDayStopsTheStart) {
    for (const char* time : {"3:00", "24:00", "03:60", "3am", "03:00:00"}) {
        SCOPED_TRACE(time);
        TempDir dir;
        dir.write("config.json", R"({"modbus_servers":[{"name":"gw","ip":"127.0.0.1","port":1}],"backup_time":")" +
                                     std::string(time) + R"("})");
        Process p(sensorBinary, {}, dir.path);
        EXPECT_EQ(p.waitExit(), 1);
        EXPECT_TRUE(p.err().ends_with(" 配置文件中 backup_time 必须为 00:00 至 23:59 之间的时间，格式 HH:MM\n"))
            << p.err();
        EXPECT_FALSE(fileExists(dir.file("backup")));
    }
}

}  // namespace
