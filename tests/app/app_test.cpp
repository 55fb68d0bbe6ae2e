// The whole engine in this process: an App started on a temporary directory against
// the simulator and stopped again leaves no thread behind, has stored every
// reading it took and made the backup due at its start.
#include "core/config.h"
#include "sensor/app.h"
#include "support/log_capture.h"
#include "support/peers.h"
#include "support/web_client.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

namespace {

// The threads of this process now.
long threadCount() {
    long n = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

TEST(App, StartsAndStopsEveryThreadStoresEveryReadingAndBacksUp) {
    TempDir dir;
    Peer sim = startSimulator({"--slaves", "1-3", "--value", "1-3=215,433", "--silent", "3"}, dir);
    const int webPort = freePort();
    auto config = decodeConfig(R"({"modbus_servers":[
        {"name":"按地址","ip":"127.0.0.1","port":)" + std::to_string(sim.port) + R"(,"scale_temp":0.1,"scale_humi":0.1,
         "sensors":[{"slave_id":1,"name":"一","temp_high":20,"alarm_duration":0},{"slave_id":3,"name":"三","offline_timeout":1}]},
        {"name":"按名字","ip":"localhost","port":)" + std::to_string(sim.port) + R"(,"scale_temp":0.1,"scale_humi":0.1,
         "sensors":[{"slave_id":2,"name":"二"}]}],
        "auth":{"username":"u","password":"p"},"web":{"port":)" + std::to_string(webPort) + R"(},
        "read_interval_sec":1,"backup_time":"00:00"})");
    ASSERT_TRUE(config) << config.error().message;
    std::optional<LogCapture> log;
    log.emplace();
    // ThreadSanitizer's runtime starts a thread of its own with the process's second one.
    std::thread([] {}).join();
    const long threadsBefore = threadCount();
    {
        App app(std::move(config.value()), AppPaths{.config = dir.file("config.json"),
                                                    .database = dir.file("data.db"),
                                                    .staticDir = dir.file("static"),
                                                    .backups = dir.file("backup")});
        ASSERT_FALSE(app.start());
        // The silent sensor holds its gateway's cycle for its read time-out.
        ASSERT_TRUE(waitUntil([&] {
            return occurrences(log->text(), "温度=") >= 6 &&
                   occurrences(log->text(), "temperature_high 报警邮件已发送") == 1 &&
                   occurrences(log->text(), "数据库备份完成: " + dir.file("backup/data-")) == 1;
        })) << log->text();
        HttpReply r = request(webPort, "GET", "/api/latest", {{"Authorization", basicAuth("u", "p")}});
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_GT(threadCount(), threadsBefore + 6);  // writer, mail, housekeeping, backup, two pollers, web
        app.stop();
        EXPECT_EQ(threadCount(), threadsBefore) << "every thread is joined by stop()";
    }
    const std::string lines = log->text();
    log.reset();
    EXPECT_EQ(queryColumn(dir.file("data.db"), "SELECT count(*) FROM sensor_data"),
              std::vector<std::string>{std::to_string(occurrences(lines, "温度="))});
    EXPECT_EQ(queryColumn(dir.file("data.db"), "SELECT count(*) FROM sensor_data WHERE sensor_key = 'localhost:2'"),
              std::vector<std::string>{std::to_string(occurrences(lines, "[按名字] 二 (ID:2) 温度="))});
    EXPECT_EQ(queryColumn(dir.file("data.db"), "SELECT alarm_type FROM alarm_log"),
              std::vector<std::string>{"temperature_high"});
}

}  // namespace
