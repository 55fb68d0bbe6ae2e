// The collection cycle with real gateways (sensor-sim), a real SQLite file and a
// fake clock; the fixed-grid ticker; and the sensor program polling the simulator.
#include "acquisition/collector.h"
#include "acquisition/ticker.h"
#include "core/clock.h"
#include "core/format.h"
#include "core/log.h"
#include "store/store.h"
#include "support/fake_clock.h"
#include "support/peers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <csignal>
#include <ctime>
#include <set>
#include <sqlite3.h>
#include <thread>

using namespace sensor;

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Timestamps in these tests are read in UTC.
const bool utc = [] {
    // Runs during static initialisation, before any test, so the store's local-time stamps of
    // fakeWallStart read as "2025-03-07 08:05:09".
    setenv("TZ", "UTC", 1);
    tzset();
    return true;
}();

// Log lines without their time prefix.
std::mutex logMutex;
std::vector<std::string> logLines;
std::vector<std::chrono::steady_clock::time_point> logTimes;

void captureLog(std::string_view line) {
    std::lock_guard lock(logMutex);
    // The prefix is cut by the length of a sample of the same shape, 20 characters, rather than
    // parsed.
    std::string text(line.substr(std::string_view("2025/03/07 08:05:09 ").size()));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    logLines.push_back(text);
    // The arrival times on the steady clock, one per line, are what RealTimingLoosely measures
    // between readings.
    logTimes.push_back(std::chrono::steady_clock::now());
}

std::vector<std::string> capturedLines() {
    std::lock_guard lock(logMutex);
    return logLines;
}

// 2025-03-07 08:05:09 UTC.
const WallTime fakeWallStart = std::chrono::sys_days{std::chrono::year{2025} / 3 / 7} + 8h + 5min + 9s;

struct Row {
    std::string key, timestamp;
    double temperature, humidity;
    bool operator==(const Row&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Row& r) {
    return os << r.key << " " << r.timestamp << " " << r.temperature << " " << r.humidity;
}

// Every row of sensor_data in data.db, read with SQLite beside the store.
std::vector<Row> rowsOf(const std::string& dbPath) {
    std::vector<Row> rows;
    sqlite3* c = nullptr;
    EXPECT_EQ(sqlite3_open(dbPath.c_str(), &c), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(c, "SELECT sensor_key, timestamp, temperature, humidity FROM sensor_data ORDER BY id",
                                 -1, &st, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(c);
    auto text = [&](int col) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, col))); };
    while (sqlite3_step(st) == SQLITE_ROW)
        rows.push_back({text(0), text(1), sqlite3_column_double(st, 2), sqlite3_column_double(st, 3)});
    sqlite3_finalize(st);
    sqlite3_close(c);
    return rows;
}

// sensorNamed's sensor with an offline timeout of 5; the tests that expect 连接中断开始 for failed reads
// build their sensors with it.
SensorConfig watched(uint8_t slaveID, const std::string& name) {
    SensorConfig s = sensorNamed(slaveID, name);
    s.Alarms.OfflineTimeout = 5;
    return s;
}

class Collection : public testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard lock(logMutex);
            logLines.clear();
            logTimes.clear();
        }
        // The sink is set before the store opens, so lines logged while opening are captured too.
        setLogSink(captureLog);
        auto opened = Store::open(StoreOptions{.path = dir.file("data.db")});
        ASSERT_TRUE(opened) << opened.error().message;
        store = std::move(opened.value());
        // Notifications are ignored; the alarm lines are checked in the log.
        alarms = std::make_unique<AlarmEngine>(store->alarmLog(), store->records(), store->readings(),
                                               [](NotifyEvent, AlarmRowRef) {});
        // Readings take their time from this clock, so the stored rows and the live values carry
        // fakeWallStart's second.
        clock.now = Instant{fakeWallStart, MonoTime{} + 1000h};
        setClockSource(clock.source());
    }
    void TearDown() override {
        // The system clock and the log sink are restored, then the alarm engine is destroyed
        // before the store whose parts it was built on.
        setClockSource(systemClock());
        setLogSink(nullptr);
        alarms.reset();
        store.reset();
    }

    CollectionTargets targets() { return {live, store->readings(), *alarms, links}; }
    // One cycle of each gateway in turn, as a poller makes it, the gateways sharing
    // one resolver.
    void collectOnce(const std::vector<ModbusServer>& gateways) {
        // A fresh resolver for each call, shared only by the gateways of that call.
        Resolver resolver;
        for (const auto& gateway : gateways) pollGateway(gateway, targets(), resolver);
    }
    // The pollers of the gateways of config, which stays changeable through
    // configStore, until each has stopped.
    void runCollection(nanoseconds period, const std::function<bool()>& keepRunning) {
        // Made here so that the test's keepRunning can change the configuration between cycles
        // through configStore.
        configStore = std::make_unique<ConfigStore>(config);
        // Each poller ends once keepRunning returns false; joining all of them makes the call
        // return only after the last cycle.
        for (auto& poller : startPollers(*configStore, targets(), period, keepRunning)) poller.join();
    }
    // The rows as a query sees them: the queued readings are committed first.
    std::vector<Row> storedRows() {
        store->readings().commit();
        return rowsOf(dir.file("data.db"));
    }

    TempDir dir;
    FakeClock clock;
    Config config;
    std::unique_ptr<ConfigStore> configStore;
    LiveState live;
    LinkStatsBook links;
    std::unique_ptr<Store> store;
    std::unique_ptr<AlarmEngine> alarms;
};

TEST_F(Collection, OneCycleStoresLogsAndReportsToTheAlarmChecks) {
    // Slave 1 answers 250 and 500, slave 2 with exception code 2, and slave 3 with a bad CRC.
    Peer sim = startSimulator({"--slaves", "1-3", "--value", "1=250,500", "--exception", "2=2", "--bad-crc", "3"}, dir);
    SensorConfig hot = watched(1, "一号");
    hot.Alarms.TempHigh = 20;
    const ModbusServer workshop = tcpGateway("车间A", sim.port, {hot, watched(2, "二号"), watched(3, "三号")});
    // A free port with nothing listening on it, so the dial is refused.
    const int closedPort = freePort();
    const ModbusServer unreachable = tcpGateway("离线网关", closedPort, {watched(11, "甲"), watched(12, "乙")});
    ModbusServer misnamed = tcpGateway("大写", sim.port, {watched(21, "丙")});
    // The connection type is case-sensitive: uppercase TCP is refused as unsupported.
    misnamed.ConnectionType = "TCP";
    // A gateway without sensors adds no line at all.
    const ModbusServer empty = tcpGateway("空网关", sim.port);

    collectOnce({workshop, unreachable, misnamed, empty});

    EXPECT_EQ(capturedLines(), (std::vector<std::string>{
                                   "[车间A] 一号 (ID:1) 温度=25.00°C, 湿度=50.00%",
                                   "[127.0.0.1:1] temperature_high 超限开始: 25.00",
                                   "[车间A] 传感器 二号 (ID:2) 读取失败: 设备返回异常码: 02",
                                   "[127.0.0.1:2] 连接中断开始",
                                   "[车间A] 传感器 三号 (ID:3) 读取失败: CRC校验失败",
                                   "[127.0.0.1:3] 连接中断开始",
                                   "[离线网关] 连接失败: dial tcp 127.0.0.1:" + std::to_string(closedPort) +
                                       ": Connection refused",
                                   "[127.0.0.1:11] 连接中断开始",
                                   "[127.0.0.1:12] 连接中断开始",
                                   "[大写] 连接失败: 不支持的连接类型: TCP",
                                   "[127.0.0.1:21] 连接中断开始",
                               }));

    // Only slave 1's read produced a row; the failures store nothing.
    EXPECT_EQ(storedRows(), (std::vector<Row>{{"127.0.0.1:1", "2025-03-07 08:05:09", 25.0, 50.0}}));
    ASSERT_EQ(live.all().size(), 1u);
    const SensorReading reading = live.find("127.0.0.1:1").value();
    EXPECT_EQ(reading.Temperature, 25.0);
    EXPECT_EQ(reading.Humidity, 50.0);
    EXPECT_EQ(reading.Timestamp.wall, fakeWallStart);
    // One pause after each sensor read over an open link, none elsewhere.
    EXPECT_EQ(clock.sleeps, std::vector<nanoseconds>(3, milliseconds(200)));
}

// Names and a device path from config.json with line breaks in them: each log line
// stays one line, with its control characters written as \xHH, so that none of
// them forges a line of its own.
TEST_F(Collection, LineBreaksInNamesStayOnTheirLogLine) {
    Peer sim = startSimulator({"--slaves", "1", "--value", "1=250,500"}, dir);
    // The sensor's name carries a CRLF and the text of a forged reading line.
    SensorConfig hot = watched(1, "一号\r\n2025/03/07 08:05:09 [车间A] 一号 (ID:1) 温度=5.00°C");
    hot.Alarms.TempHigh = 20;
    // The gateway name carries a newline and a forged recovery line for the alarm that this read
    // opens.
    const ModbusServer workshop =
        tcpGateway("车间A\n2025/03/07 08:05:09 [127.0.0.1:1] temperature_high 恢复正常", sim.port, {hot});
    ModbusServer line;
    line.Name = "RS485\r";
    // A device path with a newline in it, which does not exist, so the open fails and the path
    // shows in the error.
    line.SerialDevice = dir.file("none\n2025/03/07 08:05:09 [x] 连接恢复正常");
    line.Sensors.push_back(watched(2, "二号"));

    collectOnce({workshop, line});

    // Only the newline becomes \x0A here; the path's other characters are logged as they are.
    const std::string device = dir.file("none\\x0A2025/03/07 08:05:09 [x] 连接恢复正常");
    EXPECT_EQ(capturedLines(), (std::vector<std::string>{
                                   "[车间A\\x0A2025/03/07 08:05:09 [127.0.0.1:1] temperature_high 恢复正常] "
                                   "一号\\x0D\\x0A2025/03/07 08:05:09 [车间A] 一号 (ID:1) 温度=5.00°C (ID:1) "
                                   "温度=25.00°C, 湿度=50.00%",
                                   "[127.0.0.1:1] temperature_high 超限开始: 25.00",
                                   "[RS485\\x0D] 连接失败: open " + device + ": No such file or directory",
                                   "[serial:" + device + ":2] 连接中断开始",
                               }));
}

TEST_F(Collection, SerialGatewayKeysAndStores) {
    // A pseudo-terminal pair: the gateway end is polled, and the device end is served by a
    // pymodbus serial slave.
    auto socat = startPtyPair(dir, "gateway", "device");
    Peer peer = startPymodbusSerial(dir.file("device"), dir);
    ModbusServer line;
    line.Name = "RS485";
    line.SerialDevice = dir.file("gateway");
    // Both values are scaled by 0.1; the expected line and row follow from the registers served.
    line.ScaleTemp = 0.1;
    line.ScaleHumi = 0.1;
    line.Sensors.push_back(sensorNamed(7, "库房"));

    collectOnce({line});

    EXPECT_EQ(capturedLines(), (std::vector<std::string>{"[RS485] 库房 (ID:7) 温度=12.30°C, 湿度=45.60%"}));
    // Serial sensors are keyed serial:<device path>:<slave id>.
    const std::string key = "serial:" + dir.file("gateway") + ":7";
    EXPECT_EQ(storedRows(), (std::vector<Row>{{key, "2025-03-07 08:05:09", 12.3, 45.6}}));
    EXPECT_TRUE(live.find(key));
}

TEST_F(Collection, FailedInsertStillUpdatesLatestDataAndRunsTheChecks) {
    Peer sim = startSimulator({"--value", "1=250,500"}, dir);
    // The table is dropped after the store has opened, so the reading is still queued and the
    // insert fails only at the commit.
    runSql(dir.file("data.db"), "DROP TABLE sensor_data");
    SensorConfig hot = watched(1, "一号");
    hot.Alarms.HumiHigh = 40;
    // A prior live value, 1 and 2, that the read must replace with 25 even though storing it
    // fails.
    live.update("127.0.0.1:1", SensorReading{1, 2, Instant{}});

    collectOnce({tcpGateway("车间A", sim.port, {hot})});
    // Humidity 50 is above HumiHigh 40, so the alarm opens although nothing was stored.
    EXPECT_EQ(capturedLines(), (std::vector<std::string>{"[车间A] 一号 (ID:1) 温度=25.00°C, 湿度=50.00%",
                                                         "[127.0.0.1:1] humidity_high 超限开始: 50.00"}));
    EXPECT_EQ(live.find("127.0.0.1:1")->Temperature, 25.0);

    // The insert fails when the queue is committed, later and on another thread.
    store->readings().commit();
    auto lines = capturedLines();
    ASSERT_EQ(lines.size(), 3u) << testing::PrintToString(lines);
    // rfind at position 0 tests that the line starts with the failure prefix.
    EXPECT_EQ(lines[2].rfind("[车间A] 数据库写入失败: ", 0), 0u) << lines[2];
    EXPECT_NE(lines[2].find("sensor_data"), std::string::npos) << lines[2];
}

TEST_F(Collection, LoopRunsOnTheGridAndTakesConfigChangesNextCycle) {
    Peer sim = startSimulator({"--slaves", "1-3", "--value", "1-3=250,500"}, dir);
    config.ModbusServers.push_back(
        tcpGateway("旧名", sim.port, {sensorNamed(1, "a"), sensorNamed(2, "b"), sensorNamed(3, "c")}));

    const MonoTime start = clock.now.mono;
    std::vector<nanoseconds> cycleStarts;
    // keepRunning is asked before each cycle. The fourth call returns false, so three cycles run
    // and four starts are recorded.
    runCollection(10s, [&] {
        cycleStarts.push_back(clock.sinceStart(start));
        // The change made at the second call already applies to that cycle, so lines[3], its first
        // line, shows 新名.
        if (cycleStarts.size() == 2)
            configStore->change(
                [](Config& c) {
                    c.ModbusServers[0].Name = "新名";
                    return Status{};
                },
                [](const Config&) { return Status{}; });
        return cycleStarts.size() <= 3;
    });

    EXPECT_EQ(cycleStarts, (std::vector<nanoseconds>{0s, 10s, 20s, 30s}));
    // Per cycle: a 200 ms pause after each of the three sensors, then 10 s − 600 ms = 9400 ms to
    // the next grid point.
    const std::vector<nanoseconds> cycleSleeps{200ms, 200ms, 200ms, 9400ms};
    std::vector<nanoseconds> expectedSleeps;
    for (int i = 0; i < 3; ++i) expectedSleeps.insert(expectedSleeps.end(), cycleSleeps.begin(), cycleSleeps.end());
    EXPECT_EQ(clock.sleeps, expectedSleeps);

    auto lines = capturedLines();
    ASSERT_EQ(lines.size(), 9u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "[旧名] a (ID:1) 温度=25.00°C, 湿度=50.00%");
    EXPECT_EQ(lines[3], "[新名] a (ID:1) 温度=25.00°C, 湿度=50.00%");
    EXPECT_EQ(storedRows().size(), 9u);
    // The nine rows are three sensors over three cycles. The last is read at 20 s + 400 ms, which
    // is 08:05:29 when cut to the second.
    EXPECT_EQ(storedRows()[8].timestamp, "2025-03-07 08:05:29");
}

TEST_F(Collection, PeriodFromConfig) {
    EXPECT_EQ(collectionPeriod(5), 5s);
    EXPECT_EQ(collectionPeriod(86400), 86400s);
    EXPECT_TRUE(capturedLines().empty());
    // A non-positive value falls back to 10 s and is logged; valid values log nothing.
    EXPECT_EQ(collectionPeriod(-3), 10s);
    EXPECT_EQ(capturedLines(), (std::vector<std::string>{"read_interval_sec 为 -3，不是正数，改用默认的 10 秒采集周期"}));
    // A period the clock cannot count in nanoseconds (possible only with 64-bit integers).
    if (sizeof(NativeInt) == 8) {
        // NativeInt only has room for this value when it is 64 bits wide; the log line names the
        // largest period accepted.
        EXPECT_EQ(collectionPeriod(static_cast<NativeInt>(36028797018963968LL)), 10s);
        EXPECT_EQ(capturedLines().back(),
                  "read_interval_sec 为 36028797018963968，超过 3162240000 秒，改用默认的 10 秒采集周期");
    }
}

// Each case: the period, how long each cycle runs, and where the following cycles
// start (relative to the first).
struct GridCase {
    std::string name;
    nanoseconds period;
    std::vector<nanoseconds> cycleLengths;
    std::vector<nanoseconds> starts;
};

TEST_F(Collection, GridTicker) {
    // E.g. the third case: with a period of 1 s, the first cycle ends at 2500 ms and the next
    // starts at once. The grid points at 1 s and 2 s are skipped, so the following starts wait for
    // 3 s and 4 s.
    const std::vector<GridCase> cases{
        {"short cycles wait for the grid", 10s, {600ms, 600ms, 9s}, {10s, 20s, 30s}},
        {"a late cycle starts the next at once", 1s, {1200ms, 300ms}, {1200ms, 2s}},
        {"missed points are not made up", 1s, {2500ms, 100ms, 100ms}, {2500ms, 3s, 4s}},
        {"a cycle of exactly one period", 1s, {1s, 0s}, {1s, 2s}},
        {"an idle cycle", 1s, {0s, 0s}, {1s, 2s}},
    };
    for (const auto& c : cases) {
        // Each case starts from wherever the fake clock stands, since the cases run one after
        // another on one clock.
        const MonoTime start = clock.now.mono;
        GridTicker ticker{start, c.period};
        std::vector<nanoseconds> starts;
        for (auto length : c.cycleLengths) {
            // Advancing the fake clock plays the cycle's work; waitForTick then moves it on to the
            // start it chooses.
            clock.advance(length);
            waitForTick(ticker);
            starts.push_back(clock.sinceStart(start));
        }
        EXPECT_EQ(starts, c.starts) << c.name;
    }
}

TEST_F(Collection, RealTimingLoosely) {
    // Real time here, so the sleeps really pass and the bounds below are loose.
    setClockSource(systemClock());
    Peer sim = startSimulator({"--slaves", "1-3", "--value", "1-3=250,500"}, dir);
    config.ModbusServers.push_back(
        tcpGateway("实时", sim.port, {sensorNamed(1, "a"), sensorNamed(2, "b"), sensorNamed(3, "c")}));

    std::vector<std::chrono::steady_clock::time_point> cycleStarts;
    runCollection(1s, [&] {
        cycleStarts.push_back(std::chrono::steady_clock::now());
        return cycleStarts.size() <= 2;
    });

    ASSERT_EQ(cycleStarts.size(), 3u);
    std::vector<std::chrono::steady_clock::time_point> readings;
    {
        std::lock_guard lock(logMutex);
        readings = logTimes;
    }
    // keepRunning returns true twice, so two cycles of three sensors give six reading lines.
    ASSERT_EQ(readings.size(), 6u) << testing::PrintToString(capturedLines());
    // Lower bounds only. Cycles start on a grid of whole periods, so a cycle that a
    // busy machine starts late leaves less than a period to the next: only the third
    // start is a full period after the first, unless the first was late by more.
    EXPECT_GE(readings[2] - readings[0], 400ms);
    EXPECT_GE(cycleStarts[2] - cycleStarts[0], 1s);
    // The upper bound only catches a loop that stalls.
    EXPECT_LT(cycleStarts[2] - cycleStarts[0], 60s);
}

long occurrences(const std::string& text, const std::string& what) {
    long n = 0;
    // The search resumes one past each hit, so overlapping matches count too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// sensor-sim answering slaves 1..sensors, slave k with k11 and k22 tenths, followed
// by the extra options.
std::vector<std::string> simulatorArgs(int sensors, std::vector<std::string> extra) {
    std::vector<std::string> args{"--slaves", "1-" + std::to_string(sensors)};
    for (int k = 1; k <= sensors; ++k)
        args.insert(args.end(), {"--value", format("%d=%d,%d", k, k * 100 + 11, k * 100 + 22)});
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// config.json with gateway "gw" at the simulator and its slaves 1..sensors named
// a, b, c, ..., read every second.
std::string oneGatewayConfig(int simPort, int sensors) {
    std::string list;
    for (int k = 1; k <= sensors; ++k)
        list += format(R"(%s{"slave_id":%d,"name":"%s"})", k > 1 ? "," : "", k, std::string(1, char('a' + k - 1)));
    return format(R"({"modbus_servers":[{"name":"gw","ip":"127.0.0.1","port":%d,"scale_temp":0.1,"scale_humi":0.1,)"
                  R"("sensors":[%s]}],"web":{"port":%d},"read_interval_sec":1})",
                  simPort, list, freePort());
}

// Runs the sensor program in dir until its log satisfies done, or 30 s pass; then
// TERM, which commits the queued readings. Returns the log.
std::string runSensorUntil(const TempDir& dir, const std::function<bool(const std::string&)>& done) {
    // Run in dir, where it finds config.json and writes data.db.
    Process sensor(sensorBinary, {}, dir.path);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The log is read every 50 ms; the wait also ends if the program exits on its own.
    while (!done(sensor.err()) && sensor.running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    ::kill(sensor.pid, SIGTERM);
    sensor.waitExit();
    // Only the error stream is returned; the program's log lines are read from it.
    return sensor.err();
}

// Sensor k of simulatorArgs reads k11 and k22 tenths: every row carries its own sensor's values.
void expectOwnValues(const std::vector<Row>& rows) {
    for (const Row& r : rows) {
        // The slave id is the key's text after its last colon; k*10+1.1 is (k*100+11)/10.
        const int k = std::stoi(r.key.substr(r.key.rfind(':') + 1));
        EXPECT_NEAR(r.temperature, k * 10 + 1.1, 1e-9) << r.key;
        EXPECT_NEAR(r.humidity, k * 10 + 2.2, 1e-9) << r.key;
    }
}

TEST(SensorProgram, ALateAnswerIsNeverTakenForTheNextSensor) {
    TempDir dir;
    // Slave 1 answers 5.1 s late, after its read has timed out.
    Peer sim = startSimulator(simulatorArgs(4, {"--delay", "1=5100"}), dir);
    dir.write("config.json", oneGatewayConfig(sim.port, 4));
    // Two cycles with the late answer of slave 1 in them.
    const std::string failure = "[gw] 传感器 a (ID:1) 读取失败: 读取响应失败";
    const std::string last = "[gw] d (ID:4) 温度=41.10°C, 湿度=42.20%";
    const std::string log = runSensorUntil(dir, [&](const std::string& log) {
        // Two cycles that each hold slave 1's failure and slave 4's reading show that the late
        // frame did not disturb the later sensors.
        return occurrences(log, failure) >= 2 && occurrences(log, last) >= 2;
    });

    EXPECT_GE(occurrences(log, failure), 2) << log;
    // No reading of slave 1 is ever logged, so its late answer never counted as a success.
    EXPECT_EQ(log.find("ID:1) 温度"), std::string::npos) << log;
    EXPECT_GE(occurrences(log, last), 2) << log;
    auto rows = rowsOf(dir.file("data.db"));
    ASSERT_GE(rows.size(), 3u) << log;
    // A late frame taken as slave 2's answer would store slave 1's values under slave 2's key;
    // each row must carry its own.
    expectOwnValues(rows);
}

TEST(SensorProgram, AnAnswerCarryingAnotherAddressIsAReadFailure) {
    TempDir dir;
    // Slave 2's answers are valid frames that name slave 9.
    Peer sim = startSimulator(simulatorArgs(3, {"--answer-as", "2=9"}), dir);
    dir.write("config.json", oneGatewayConfig(sim.port, 3));
    const std::string failure = "[gw] 传感器 b (ID:2) 读取失败: 从站地址错误: 期望2, 实际9";
    const std::string neighbour = "[gw] c (ID:3) 温度=31.10°C, 湿度=32.20%";
    const std::string log = runSensorUntil(dir, [&](const std::string& log) {
        return occurrences(log, failure) >= 2 && occurrences(log, neighbour) >= 2;
    });

    EXPECT_GE(occurrences(log, failure), 2) << log;
    EXPECT_EQ(log.find("(ID:2) 温度"), std::string::npos) << log;
    EXPECT_GE(occurrences(log, "[gw] a (ID:1) 温度=11.10°C, 湿度=12.20%"), 2) << log;
    EXPECT_GE(occurrences(log, neighbour), 2) << log;
    auto rows = rowsOf(dir.file("data.db"));
    std::set<std::string> keys;
    for (const Row& r : rows) keys.insert(r.key);
    // Slave 2 never stores a row; slaves 1 and 3 do.
    EXPECT_EQ(keys, (std::set<std::string>{"127.0.0.1:1", "127.0.0.1:3"})) << log;
    expectOwnValues(rows);
}

TEST(SensorProgram, PollsTheSimulatorAndStoresReadings) {
    TempDir dir;
    Peer sim = startSimulator({"--value", "1=231,456"}, dir);
    // Input registers from 0, scaled by 0.1: the served 231 and 456 read as 23.10 and 45.60.
    dir.write("config.json", R"({
  "modbus_servers": [{
    "name": "演示网关", "ip": "127.0.0.1", "port": )" + std::to_string(sim.port) +
                                 R"(,
    "register_type": "input", "temp_register": 0, "scale_temp": 0.1, "scale_humi": 0.1,
    "sensors": [{"slave_id": 1, "name": "温室"}]
  }],
  "web": {"port": )" + std::to_string(freePort()) +
                                 R"(},
  "read_interval_sec": 1
})");
    // A second reading shows the periodic cycle.
    const std::string reading = "[演示网关] 温室 (ID:1) 温度=23.10°C, 湿度=45.60%";
    const std::string log = runSensorUntil(dir, [&](const std::string& log) { return occurrences(log, reading) >= 2; });
    ASSERT_GE(occurrences(log, reading), 2) << log;

    auto rows = rowsOf(dir.file("data.db"));
    // At least two rows, one for each logged reading, after the TERM has committed the queue.
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[0].key, "127.0.0.1:1");
    EXPECT_NEAR(rows[0].temperature, 23.1, 1e-9);
}

}  // namespace
