// GET /api/backup and the backup metrics of the real program, once after a backup
// it made at start and once after one that failed.
#include "support/web_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>

namespace {

// Appends `keys` just before the closing brace, so a non-empty value must start with a comma, as
// the failed case's `,"backup_dir":...` does. An empty value leaves the base configuration
// unchanged.
std::string configWith(const std::string& keys) {
    return R"({"modbus_servers":[{"name":"gw","ip":"127.0.0.1","port":1,"sensors":[]}],
"auth":{"username":"admin","password":"secret"},"web":{"port":PORT},"read_interval_sec":10,"backup_time":"00:00")" +
           keys + "}";
}

// Used with regex_match, which must match the whole string, so a value is accepted only in the
// exact form "YYYY-MM-DD hh:mm:ss", with no zone or fraction.
const std::regex localTime(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");

TEST(BackupApi, TheLastOutcomeInTheApiAndTheMetrics) {
    // A backup directory whose parent is a file: as good as a disk gone.
    TempDir elsewhere;
    elsewhere.write("blocked", "");
    // The backup path runs through an ordinary empty file, so creating the directory fails with
    // "Not a directory", the text the failed case expects in last_error.
    const std::string blocked = elsewhere.file("blocked") + "/backup";
    // logLine is the log text that shows the start-up backup has finished. made decides which pair
    // of members must be null. error is the exact last_error expected when made is false.
    struct Case {
        std::string name, keys, logLine;
        bool made;
        std::string error;
    } cases[] = {
        {"made", "", "数据库备份完成: ./backup/data-", true, ""},
        {"failed", R"(,"backup_dir":")" + blocked + R"(")", "数据库备份失败: ", false,
         "无法创建备份目录 " + blocked + ": Not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts its own server, so the failure counter and the last outcome begin fresh
        // and only the start-up backup can set them.
        SensorServer server(configWith(c.keys));
        // The API is read only after this line appears in the log. Before that, the backup's
        // outcome may not be recorded yet. On a timeout, the process's stderr is printed.
        ASSERT_TRUE(server.process->waitFor(c.logLine)) << server.process->err();
        // The plain request() carries no credentials, so the endpoint must refuse it before the
        // authenticated get below is tried.
        EXPECT_EQ(request(server.port, "GET", "/api/backup").status, 401);

        HttpReply r = server.get("/api/backup");
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
        const auto o = nlohmann::json::parse(r.body);
        // Exactly five members: last_ok, file, last_error, failed_at and overdue, whichever
        // outcome is reported.
        EXPECT_EQ(o.size(), 5u) << r.body;
        EXPECT_EQ(o["overdue"], false) << r.body;
        if (c.made) {
            const std::string lastOk = o["last_ok"].get<std::string>();
            EXPECT_TRUE(std::regex_match(lastOk, localTime)) << r.body;
            // The file name is built from the date part of last_ok: "YYYY-MM-DD hh:mm:ss" is cut
            // to its first 10 characters, "YYYY-MM-DD", which gives "./backup/data-YYYY-MM-DD.db".
            EXPECT_EQ(o["file"], "./backup/data-" + lastOk.substr(0, 10) + ".db") << r.body;
            EXPECT_TRUE(o["last_error"].is_null() && o["failed_at"].is_null()) << r.body;
            EXPECT_TRUE(fileExists(server.dir.file(o["file"].get<std::string>())));
        } else {
            EXPECT_TRUE(o["last_ok"].is_null() && o["file"].is_null()) << r.body;
            EXPECT_EQ(o["last_error"], c.error) << r.body;
            EXPECT_TRUE(std::regex_match(o["failed_at"].get<std::string>(), localTime)) << r.body;
        }

        const std::string metrics = server.get("/metrics").body;
        // The newline on both sides makes the value exact, so "10" would not pass for "1" and "01"
        // would not pass for "0".
        EXPECT_NE(metrics.find(std::string("\nsensor_backup_failures_total ") + (c.made ? "0" : "1") + "\n"),
                  std::string::npos)
            << metrics;
        // After a success, a value beginning with 1 is expected, as current Unix seconds do. After
        // a failure, no such value may appear.
        EXPECT_EQ(metrics.find("\nsensor_backup_last_success_timestamp_seconds 1") != std::string::npos, c.made)
            << metrics;
        EXPECT_NE(metrics.find("# TYPE sensor_backup_last_success_timestamp_seconds gauge\n"), std::string::npos);
    }
}

}  // namespace
