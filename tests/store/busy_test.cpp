// Another program holds the database's write lock for 10 s (as the sqlite3 shell
// does with an open BEGIN IMMEDIATE) while a dashboard asks for the 24-hour series:
// collection keeps its period, the readings are committed once the lock is free,
// and the pages and answers that need no database are served all along.
#include "support/peers.h"
#include "support/web_client.h"

#include <chrono>
#include <csignal>
#include <future>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Counts of each sensor's reading lines in the log.
std::vector<long> readingsPerSensor(const std::string& log, const std::vector<std::string>& lines) {
    std::vector<long> counts;
    for (const auto& line : lines) counts.push_back(occurrences(log, line));
    return counts;
}

TEST(LockedDatabase, CollectionAndLivePagesGoOnAndEveryReadingIsStoredAfterwards) {
    TempDir dir;
    const std::vector<std::string> hosts{"127.0.0.1", "127.0.0.2"};
    std::vector<Peer> sims;
    for (const auto& host : hosts) sims.push_back(startSimulator({"--host", host, "--slaves", "1-4"}, dir));
    const int webPort = freePort();
    std::string gateways;
    std::vector<std::string> readingLines;
    for (size_t g = 0; g < hosts.size(); ++g) {
        gateways += std::string(g ? "," : "") + R"({"name":"g)" + std::to_string(g) + R"(","ip":")" + hosts[g] +
                    R"(","port":)" + std::to_string(sims[g].port) + R"(,"scale_temp":0.1,"scale_humi":0.1,"sensors":[
            {"slave_id":1,"name":"s1","temp_high":1,"alarm_duration":3},{"slave_id":2,"name":"s2"},
            {"slave_id":3,"name":"s3"},{"slave_id":4,"name":"s4"}]})";
        for (int id = 1; id <= 4; ++id)
            readingLines.push_back("[g" + std::to_string(g) + "] s" + std::to_string(id) + " (ID:" +
                                   std::to_string(id) + ") 温度=");
    }
    dir.write("config.json", R"({"modbus_servers":[)" + gateways + R"(],"auth":{"username":"u","password":"p"},
        "web":{"port":)" + std::to_string(webPort) + R"(},"read_interval_sec":1})");
    mkdir(dir.file("static").c_str(), 0755);
    dir.write("static/app.js", "console.log(1);");
    Process sensor(sensorBinary, {}, dir.path);
    ASSERT_TRUE(waitForPort(webPort)) << sensor.err();
    ASSERT_TRUE(sensor.waitFor("temperature_high 超限开始")) << sensor.err();
    const HeaderList auth{{"Authorization", basicAuth("u", "p")}};

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file("data.db").c_str(), &other), SQLITE_OK);
    // The server may be committing right now: wait for it as a shell user would.
    sqlite3_busy_timeout(other, 5000);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto lockedAt = std::chrono::steady_clock::now();
    const std::vector<long> before = readingsPerSensor(sensor.err(), readingLines);
    // The dashboard's series needs the database: it waits on a worker.
    auto recent = std::async(std::launch::async, [&] {
        return request(webPort, "GET", "/api/recent?sensor_key=127.0.0.1:2", auth);
    });

    std::chrono::steady_clock::duration slowest{};
    long answers = 0;
    while (std::chrono::steady_clock::now() - lockedAt < 9s) {
        for (const char* target : {"/api/latest", "/metrics", "/", "/static/app.js"}) {
            const auto start = std::chrono::steady_clock::now();
            HttpReply r = request(webPort, "GET", target, auth);
            slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
            EXPECT_EQ(r.status, 200) << target << " " << r.body;
            ++answers;
        }
        std::this_thread::sleep_for(100ms);
    }
    while (std::chrono::steady_clock::now() - lockedAt < 10s) std::this_thread::sleep_for(10ms);
    const std::vector<long> during = readingsPerSensor(sensor.err(), readingLines);
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);

    EXPECT_GT(answers, 40);
    EXPECT_LT(slowest, 1s) << "an answer that needs no database waited on it";
    for (size_t i = 0; i < readingLines.size(); ++i)
        EXPECT_GE(during[i] - before[i], 9) << readingLines[i] << ": a period missed while the database was locked";
    EXPECT_EQ(recent.get().status, 200);
    ASSERT_TRUE(sensor.waitFor("temperature_high 报警邮件已发送")) << sensor.err();

    // Every reading taken, the locked ten seconds included, reaches the file.
    ::kill(sensor.pid, SIGTERM);
    EXPECT_EQ(sensor.waitExit(), -1);
    const long logged = occurrences(sensor.err(), "温度=");
    const long stored = std::stol(queryColumn(dir.file("data.db"), "SELECT count(*) FROM sensor_data").at(0));
    EXPECT_GE(stored, logged - 1) << sensor.err();
    EXPECT_LE(stored, logged);
    EXPECT_EQ(queryColumn(dir.file("data.db"), "SELECT DISTINCT alarm_type FROM alarm_log"),
              std::vector<std::string>{"temperature_high"});
}

}  // namespace
