// Readings are committed a gateway's cycle at a time: a kill -9 loses at most the
// cycle in flight and leaves a sound database; TERM commits the queue first.
#include "peers.h"

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

const int sensors = 8;

long count(const std::string& text, const std::string& what) {
    long n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The program polling one gateway of sensors every second, started in dir.
std::unique_ptr<Process> startPolling(const TempDir& dir, int gatewayPort) {
    std::string list;
    for (int id = 1; id <= sensors; ++id)
        list += (id > 1 ? "," : "") + std::string(R"({"slave_id":)") + std::to_string(id) + R"(,"name":"s"})";
    dir.write("config.json", R"({"modbus_servers":[{"name":"gw","ip":"127.0.0.1","port":)" +
                                 std::to_string(gatewayPort) + R"(,"scale_temp":0.1,"scale_humi":0.1,"sensors":[)" +
                                 list + R"(]}],"web":{"port":)" + std::to_string(freePort()) +
                                 R"(},"read_interval_sec":1})");
    return std::make_unique<Process>(sensorBinary, std::vector<std::string>{}, dir.path);
}

// Waits until the log holds at least n readings; returns the log.
std::string waitForReadings(const Process& p, long n) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (count(p.err(), "温度=") < n && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    return p.err();
}

long storedRows(const TempDir& dir) {
    if (!fileExists(dir.file("data.db"))) return 0;
    return std::stol(queryColumn(dir.file("data.db"), "SELECT count(*) FROM sensor_data").at(0));
}

TEST(BatchedWrites, KillNineLosesAtMostTheCycleInFlight) {
    TempDir dir;
    Peer sim = startSimulator({"--slaves", "1-8", "--value", "1-8=215,433"}, dir);
    // Killed at moments spread over a cycle: after a few readings more each time.
    for (long extra : {0, 3, 5, 7}) {
        auto sensor = startPolling(dir, sim.port);
        const long before = storedRows(dir);
        waitForReadings(*sensor, sensors * 2 + extra);
        sensor->kill();
        const long logged = count(sensor->err(), "温度=");
        const long stored = storedRows(dir) - before;
        EXPECT_LE(stored, logged);
        EXPECT_GE(stored, logged - sensors) << "more than one cycle lost";
        EXPECT_EQ(queryColumn(dir.file("data.db"), "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
        // The rollups count exactly the rows that were committed.
        EXPECT_EQ(queryColumn(dir.file("data.db"), "SELECT sum(readings) FROM sensor_daily"),
                  queryColumn(dir.file("data.db"), "SELECT count(*) FROM sensor_data"));
    }
}

TEST(BatchedWrites, TermCommitsTheQueuedReadings) {
    TempDir dir;
    Peer sim = startSimulator({"--slaves", "1-8", "--value", "1-8=215,433"}, dir);
    auto sensor = startPolling(dir, sim.port);
    waitForReadings(*sensor, sensors + 3);
    ::kill(sensor->pid, SIGTERM);
    EXPECT_EQ(sensor->waitExit(), -1);  // ended by the signal, as before
    // A reading logged in the instant between the commit and the end may be the one lost.
    const long logged = count(sensor->err(), "温度=");
    EXPECT_GE(storedRows(dir), logged - 1);
    EXPECT_LE(storedRows(dir), logged);
}

}  // namespace
