// The watchdog: which threads count as hung and when the pings stop, on the fake
// clock; the hooks of the real writer and pollers; and the real program talking to a
// notification socket as systemd's.
#include "acquisition/collector.h"
#include "sensor/watchdog.h"
#include "store/store.h"
#include "support/fake_clock.h"
#include "support/harness.h"
#include "support/log_capture.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// The fake clock for the test's lifetime.
struct FakeTime {
    FakeTime() { setClockSource(clock.source()); }
    ~FakeTime() { setClockSource(systemClock()); }
    FakeClock clock;
};

ModbusServer gateway(const std::string& name, int port, int sensors) {
    ModbusServer g;
    g.Name = name;
    g.IP = "127.0.0.1";
    g.Port = port;
    for (int id = 1; id <= sensors; ++id) {
        SensorConfig s;
        s.SlaveID = id;
        s.Name = std::string("S").append(std::to_string(id));
        g.Sensors.push_back(s);
    }
    return g;
}

TEST(ProgressWatch, AThreadIsOverdueOnlyBeyondItsOwnBoundAndTheAllowance) {
    FakeTime time;
    ProgressWatch watch;
    const size_t fast = watch.watch("fast", 10s);
    watch.watch("slow", 60s);
    const auto names = [&] {
        std::vector<std::string> late;
        for (const auto& o : watch.overdue(5s)) late.push_back(o.name);
        return late;
    };
    time.clock.advance(15s);
    EXPECT_EQ(names(), std::vector<std::string>{}) << "at the limit of bound and allowance";
    time.clock.advance(1ms);
    EXPECT_EQ(names(), std::vector<std::string>{"fast"});
    ASSERT_EQ(watch.overdue(5s).size(), 1u);
    EXPECT_EQ(watch.overdue(5s)[0].silent, 15s + 1ms);
    watch.progressed(fast);
    EXPECT_EQ(names(), std::vector<std::string>{}) << "a report starts its bound anew";
    time.clock.advance(50s);
    EXPECT_EQ(names(), (std::vector<std::string>{"fast", "slow"}));
}

// A bound below the longest legitimate cycle would restart a healthy service: every
// request may take its 2 s write and 5 s read time-outs and the 0.2 s pause, after
// a connection's 5 s deadline, and the next cycle may come a period later.
TEST(ProgressWatch, APollersBoundCoversItsSlowestCycle) {
    for (int sensors : {0, 1, 30, 247}) {
        SCOPED_TRACE(sensors);
        const auto slowest = 10s + 5s + sensors * 7200ms;
        EXPECT_GT(pollerBound(gateway("gw", 502, sensors), 10s), slowest);
    }
}

struct Notified {
    std::vector<std::string> states;
    Watchdog::Notifier notifier() {
        return [this](const char* state) { states.emplace_back(state); };
    }
    long pings() const { return std::count(states.begin(), states.end(), "WATCHDOG=1"); }
};

TEST(Watchdog, PingsOnlyWhileEveryWatchedThreadMakesProgress) {
    FakeTime time;
    LogCapture log;
    Notified sent;
    Watchdog dog(sent.notifier(), 20s);
    JsonList<ModbusServer> gateways;
    gateways.push_back(gateway("一号", 502, 1));
    gateways.push_back(gateway("二号", 502, 1));
    const auto cycleEnded = dog.watchPollers(gateways, 10s);
    const auto writerTurned = dog.watchWriter(60s);
    const auto bound = pollerBound(gateways[0], 10s);
    dog.ready();
    dog.check();
    EXPECT_EQ(sent.states, (std::vector<std::string>{"READY=1", "WATCHDOG=1"}));

    // Poller 0 and the writer go on; poller 1 hangs.
    time.clock.advance(bound + 20s);
    cycleEnded(0);
    writerTurned();
    dog.check();
    EXPECT_EQ(sent.pings(), 2) << "silent for its bound and the interval, and no longer";
    time.clock.advance(1ms);
    cycleEnded(0);
    writerTurned();
    dog.check();
    dog.check();
    EXPECT_EQ(sent.pings(), 2);
    EXPECT_EQ(log.lines().size(), 1u) << "one line for the stop, not one per check";
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines()[0].rfind("看门狗: 网关 二号 的采集 已 ", 0), 0u) << log.lines()[0];
    EXPECT_NE(log.lines()[0].find(" 没有进展，停止通知 systemd，由它重启服务"), std::string::npos) << log.lines()[0];

    cycleEnded(1);
    dog.check();
    EXPECT_EQ(sent.pings(), 3);
    EXPECT_EQ(log.lines().back(), "看门狗: 各线程恢复进展，继续通知 systemd");

    dog.stopping();
    EXPECT_EQ(sent.states.back(), "STOPPING=1");
}

TEST(Watchdog, AStalledWriterStopsThePings) {
    FakeTime time;
    LogCapture log;
    Notified sent;
    Watchdog dog(sent.notifier(), 20s);
    dog.watchWriter(60s);
    time.clock.advance(80s);
    dog.check();
    EXPECT_EQ(sent.pings(), 1);
    time.clock.advance(1ms);
    dog.check();
    EXPECT_EQ(sent.pings(), 1);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], "看门狗: 数据库写入 已 1m20s 没有进展，停止通知 systemd，由它重启服务");
}

TEST(Watchdog, WithoutAnIntervalNothingIsPinged) {
    FakeTime time;
    Notified sent;
    Watchdog dog(sent.notifier(), std::nullopt);
    dog.watchWriter(1s);
    dog.check();
    dog.run(std::stop_token{});  // returns at once
    time.clock.advance(1h);
    dog.check();
    EXPECT_EQ(sent.pings(), 0);
}

// The real threads report: the writer at each turn, a poller after each cycle, a
// failed one too.
TEST(Watchdog, TheWriterAndThePollersReport) {
    TempDir dir;
    auto opened = Store::open(StoreOptions{.path = dir.file("data.db"), .batchAge = 1s});
    ASSERT_TRUE(opened) << opened.error().message;
    Store& store = *opened.value();
    std::atomic<int> turns = 0;
    {
        std::jthread writer([&](std::stop_token stop) { store.readings().runWriter(stop, [&] { ++turns; }); });
        store.readings().append({"gw", "127.0.0.1:1", "2025-03-07 08:05:09", 20, 50});
        EXPECT_TRUE(waitUntil([&] { return store.readings().stored() == 1 && turns >= 3; }));
    }

    Config config;
    config.ModbusServers.push_back(gateway("refused", 1, 1));
    config.ModbusServers.push_back(gateway("also refused", 1, 0));
    ConfigStore configStore(config, dir.file("config.json"));
    LiveState live;
    LinkStatsBook links;
    AlarmEngine alarms(store.alarmLog(), store.records(), store.readings(), [](NotifyEvent, AlarmRowRef) {});
    std::atomic<int> cycles[2] = {0, 0};
    auto pollers = startPollers(configStore, {live, store.readings(), alarms, links}, 10ms, {},
                                [&](size_t i) { ++cycles[i]; });
    EXPECT_TRUE(waitUntil([&] { return cycles[0] >= 2 && cycles[1] >= 2; }));
    pollers.clear();
    store.close();
}

// NOTIFY_SOCKET and WATCHDOG_USEC for the programs the test starts.
struct ServiceEnvironment {
    ServiceEnvironment(const std::string& socket, const std::string& usec) {
        setenv("NOTIFY_SOCKET", socket.c_str(), 1);
        setenv("WATCHDOG_USEC", usec.c_str(), 1);
    }
    ~ServiceEnvironment() {
        unsetenv("NOTIFY_SOCKET");
        unsetenv("WATCHDOG_USEC");
    }
};

// The datagram socket systemd listens on.
struct NotifySocket {
    explicit NotifySocket(const std::string& p) : path(p) {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        path.copy(a.sun_path, sizeof a.sun_path - 1);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
    }
    ~NotifySocket() { close(fd); }
    // The next message within timeout.
    std::optional<std::string> receive(std::chrono::milliseconds timeout) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0) return std::nullopt;
        return std::string(buffer, static_cast<size_t>(n));
    }
    // Reads messages until one is state; false when none is before the deadline.
    bool waitFor(const std::string& state, std::chrono::milliseconds timeout = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline)
            if (receive(100ms) == state) return true;
        return false;
    }
    void drain() {
        while (receive(0ms)) {
        }
    }
    std::string path;
    int fd = -1;
};

// The state letter of /proc/<pid>/stat: 'T' once a stop signal has stopped it.
char processState(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = stat.rfind(')');
    return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
}

TEST(Watchdog, TheProgramTellsTheServiceManager) {
    TempDir dir;
    NotifySocket manager(dir.file("notify"));
    const int webPort = freePort();
    // A refused gateway: every cycle ends at once, so the pollers make progress.
    dir.write("config.json", R"({"modbus_servers":[{"name":"gw","ip":"127.0.0.1","port":1,"sensors":[{"slave_id":1}]}],
        "web":{"port":)" + std::to_string(webPort) + R"(},"read_interval_sec":1})");
    ServiceEnvironment env(manager.path, "200000");
    Process sensor(sensorBinary, {}, dir.path);

    ASSERT_EQ(manager.receive(20s), "READY=1") << sensor.err();
    int client = connectLoopback(webPort);
    EXPECT_GE(client, 0) << "ready only once the web server listens";
    close(client);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(manager.waitFor("WATCHDOG=1")) << sensor.err();

    ASSERT_EQ(kill(sensor.pid, SIGSTOP), 0);
    ASSERT_TRUE(waitUntil([&] { return processState(sensor.pid) == 'T'; }));
    manager.drain();
    // Whatever came now would come from a process the kernel keeps stopped: the
    // window's length assumes nothing of the machine's speed.
    EXPECT_EQ(manager.receive(1s), std::nullopt);
    ASSERT_EQ(kill(sensor.pid, SIGCONT), 0);
    EXPECT_TRUE(manager.waitFor("WATCHDOG=1")) << sensor.err();

    ASSERT_EQ(kill(sensor.pid, SIGTERM), 0);
    EXPECT_TRUE(manager.waitFor("STOPPING=1")) << sensor.err();
    EXPECT_TRUE(waitUntil([&] { return !sensor.running(); }));
}

}  // namespace
