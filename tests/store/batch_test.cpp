// Readings wait in memory and in the journal for a batched commit: a query answers
// them without committing them, a kill -9 loses at most the reading being taken (the next start
// commits the rest from the journal) and leaves a sound database, TERM commits them
// before the end.
#include "store/backup.h"
#include "support/peers.h"
#include "support/web_client.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

const int sensors = 8;

// The program polling one gateway of sensors every second, started in dir, with
// its web service on webPort. Today's backup is there already: the backup that a
// start makes commits the waiting readings first, a commit these tests do not count on.
std::unique_ptr<Process> startPolling(const TempDir& dir, int gatewayPort, int webPort = freePort()) {
    std::filesystem::create_directories(dir.file("backup"));
    dir.write("backup/" + sensor::backupFileName(sensor::nowInstant().wall), "");
    std::string list;
    for (int id = 1; id <= sensors; ++id) {
        if (id > 1) list += ',';
        list.append(R"({"slave_id":)").append(std::to_string(id)).append(R"(,"name":"s"})");
    }
    dir.write("config.json", R"({"modbus_servers":[{"name":"gw","ip":"127.0.0.1","port":)" +
                                 std::to_string(gatewayPort) + R"(,"scale_temp":0.1,"scale_humi":0.1,"sensors":[)" +
                                 list + R"(]}],"web":{"port":)" + std::to_string(webPort) +
                                 R"(},"read_interval_sec":1})");
    return std::make_unique<Process>(sensorBinary, std::vector<std::string>{}, dir.path);
}

// Waits until the log holds at least n readings; returns the log.
std::string waitForReadings(const Process& p, long n) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (occurrences(p.err(), "温度=") < n && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    return p.err();
}

long storedRows(const TempDir& dir, const std::string& where = "") {
    if (!fileExists(dir.file("data.db"))) return 0;
    return std::stol(queryColumn(dir.file("data.db"), "SELECT count(*) FROM sensor_data" + where).at(0));
}

TEST(BatchedWrites, AQueryAnswersTheQueuedReadingsAndKillNineLosesAtMostTheReadingInFlight) {
    TempDir dir;
    Peer sim = startSimulator({"--slaves", "1-8", "--value", "1-8=215,433"}, dir);
    long logged = 0, kills = 0;
    // Killed at moments spread over a cycle: after a few readings more each time.
    for (long extra : {0, 3, 5, 7}) {
        const int webPort = freePort();
        auto sensor = startPolling(dir, sim.port, webPort);
        ASSERT_TRUE(waitForPort(webPort));
        // The start commits what the journal kept of the run killed before.
        EXPECT_GE(storedRows(dir), logged - kills);
        EXPECT_LE(storedRows(dir), logged);
        const long before = storedRows(dir);
        const long firstBefore = storedRows(dir, " WHERE sensor_key = '127.0.0.1:1'");
        waitForReadings(*sensor, sensors + extra);
        const long loggedAtQuery = occurrences(sensor->err(), "温度=");
        HttpReply r = request(webPort, "GET", "/api/recent?sensor_key=127.0.0.1:1", {{"Authorization", "Basic Og=="}});
        ASSERT_EQ(r.status, 200) << r.body;
        // Every reading of the sensor logged before the query is in its answer (but
        // one whose line was written in the instant before it was queued; the sensor
        // is the first of each cycle), and none was committed for it.
        EXPECT_GE(occurrences(r.body, "21.5"), firstBefore + (loggedAtQuery - 1) / sensors);
        EXPECT_EQ(storedRows(dir), before);

        waitForReadings(*sensor, loggedAtQuery + sensors);
        sensor->kill();
        ++kills;
        logged += occurrences(sensor->err(), "温度=");
        EXPECT_EQ(storedRows(dir), before) << "the readings wait in the journal";
        EXPECT_EQ(queryColumn(dir.file("data.db"), "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    }
    auto last = startPolling(dir, sim.port);
    ASSERT_TRUE(last->waitFor("已由读数日志恢复 ")) << last->err();
    ::kill(last->pid, SIGTERM);
    EXPECT_EQ(last->waitExit(), -1);
    logged += occurrences(last->err(), "温度=");
    // Each kill may lose the reading being taken; nothing is stored twice.
    EXPECT_GE(storedRows(dir), logged - kills);
    EXPECT_LE(storedRows(dir), logged);
    // The rollups count exactly the rows that were committed.
    EXPECT_EQ(queryColumn(dir.file("data.db"), "SELECT sum(readings) FROM sensor_daily"),
              queryColumn(dir.file("data.db"), "SELECT count(*) FROM sensor_data"));
}

TEST(BatchedWrites, TermCommitsTheQueuedReadings) {
    TempDir dir;
    Peer sim = startSimulator({"--slaves", "1-8", "--value", "1-8=215,433"}, dir);
    auto sensor = startPolling(dir, sim.port);
    waitForReadings(*sensor, sensors + 3);
    EXPECT_EQ(storedRows(dir), 0);  // still waiting for their commit
    ::kill(sensor->pid, SIGTERM);
    EXPECT_EQ(sensor->waitExit(), -1);  // ended by the signal, as before
    // A reading logged in the instant between the commit and the end may be the one lost.
    const long logged = occurrences(sensor->err(), "温度=");
    EXPECT_GE(storedRows(dir), logged - 1);
    EXPECT_LE(storedRows(dir), logged);
}

}  // namespace
