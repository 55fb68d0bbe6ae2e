// The link statistics of real collection cycles: sensor-sim misbehaving in each of
// its ways, a gateway that hangs up, and one that refuses connections.
#include "acquisition/collector.h"
#include "store/store.h"
#include "support/fake_clock.h"
#include "support/peers.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// A gateway on loopback that accepts each connection and closes it at once.
struct HangUpGateway {
    // The acceptor thread closes every accepted connection at once, so a client connects
    // successfully and then finds the connection ended.
    HangUpGateway() {
        acceptor = std::thread([this] {
            // The loop ends when accept returns a negative value, which the destructor causes by
            // shutting the listener down.
            for (int c; (c = ::accept(listener.fd, nullptr, nullptr)) >= 0;) ::close(c);
        });
    }
    // Shutdown, then join, then close: the descriptor stays open until the thread that blocks on
    // it has stopped.
    ~HangUpGateway() {
        // Ends the blocked accept.
        ::shutdown(listener.fd, SHUT_RDWR);
        acceptor.join();
        ::close(listener.fd);
    }
    const LoopbackListener listener = listenLoopback(4);
    std::thread acceptor;
};

// The counters that are not zero, e.g. "requests 2, timeouts 2".
std::string countsText(const LinkStats& s) {
    // The counters are listed in a fixed order, so expected strings must name them in this order;
    // zero counters are left out.
    const std::pair<const char*, uint64_t> counters[]{
        {"requests", s.Requests},     {"answers", s.Answers},           {"timeouts", s.Timeouts},
        {"CRC", s.CrcFailures},       {"exceptions", s.Exceptions},     {"wrong address", s.WrongAddresses},
        {"other", s.OtherFailures},   {"connect", s.ConnectFailures},
    };
    std::string text;
    for (const auto& [name, n] : counters) {
        // Names are joined with ", " and only after the first, giving for example "requests 4,
        // answers 2, exceptions 2".
        if (n > 0) text += (text.empty() ? "" : ", ") + std::string(name) + " " + std::to_string(n);
    }
    return text;
}

class LinkStatistics : public testing::Test {
protected:
    void SetUp() override {
        auto opened = Store::open(StoreOptions{.path = dir.file("data.db")});
        ASSERT_TRUE(opened) << opened.error().message;
        store = std::move(opened.value());
        alarms = std::make_unique<AlarmEngine>(store->alarmLog(), store->records(), store->readings(),
                                               [](NotifyEvent, AlarmRowRef) {});
        // The fake clock starts at a fixed instant, so error timestamps can be compared with
        // clock.now exactly.
        clock.now = Instant{std::chrono::sys_days{std::chrono::year{2025} / 3 / 7}, MonoTime{} + 1000h};
        // The clock source is process-wide, so TearDown must restore the system clock for later
        // tests.
        setClockSource(clock.source());
    }
    void TearDown() override {
        setClockSource(systemClock());
        // The alarm engine is released before the store it was built from.
        alarms.reset();
        store.reset();
    }
    // One cycle of each gateway in turn, as a poller makes it.
    void collectOnce(const std::vector<ModbusServer>& gateways) {
        Resolver resolver;
        // The same links book is used across every cycle, so counts add up; each cycle gets a
        // fresh resolver.
        for (const auto& gateway : gateways) pollGateway(gateway, {live, store->readings(), *alarms, links}, resolver);
    }

    TempDir dir;
    FakeClock clock;
    LiveState live;
    LinkStatsBook links;
    std::unique_ptr<Store> store;
    std::unique_ptr<AlarmEngine> alarms;
};

// Each case: a gateway, its counters after two cycles and how its last error
// starts (empty: it has none).
struct LinkCase {
    ModbusServer gateway;
    std::string counts;
    std::string lastErrorStart;
};

TEST_F(LinkStatistics, EachGatewayCountsItsRequestsByOutcome) {
    // The simulator serves slaves 1 to 6 and gives each of slaves 2 to 6 one fault: silence,
    // exception code 2, a bad CRC, an answer carrying address 9, and a delay.
    Peer sim = startSimulator({"--slaves", "1-6", "--silent", "2", "--exception", "3=2", "--bad-crc", "4",
                               "--answer-as", "5=9", "--delay", "6=300"},
                              dir);
    HangUpGateway hangUp;
    // A port with nothing listening, so connecting is refused.
    const int closedPort = freePort();
    const std::string port = std::to_string(sim.port);
    const SensorConfig a = sensorNamed(1, "甲");

    // Each sensor is read once per cycle, so two sensors over two cycles make four requests. A
    // refused connection counts only connect failures and no requests. For the hang-up, only the
    // prefix is compared. The delayed slave 6 still counts as an answer.
    const std::vector<LinkCase> cases{
        {tcpGateway("正常", sim.port, {a, sensorNamed(6, "慢")}), "requests 4, answers 4", ""},
        {tcpGateway("静默", sim.port, {sensorNamed(2, "乙")}), "requests 2, timeouts 2",
         "传感器 乙 (ID:2) 读取失败: 读取响应失败: read tcp 127.0.0.1:" + port + ": i/o timeout"},
        {tcpGateway("异常", sim.port, {sensorNamed(3, "丙"), a}), "requests 4, answers 2, exceptions 2",
         "传感器 丙 (ID:3) 读取失败: 设备返回异常码: 02"},
        {tcpGateway("校验", sim.port, {sensorNamed(4, "丁")}), "requests 2, CRC 2",
         "传感器 丁 (ID:4) 读取失败: CRC校验失败"},
        {tcpGateway("错址", sim.port, {sensorNamed(5, "戊")}), "requests 2, wrong address 2",
         "传感器 戊 (ID:5) 读取失败: 从站地址错误: 期望5, 实际9"},
        {tcpGateway("挂断", hangUp.listener.port, {a}), "requests 2, other 2", "传感器 甲 (ID:1) 读取失败: "},
        {tcpGateway("关闭", closedPort, {a}), "connect 2",
         "连接失败: dial tcp 127.0.0.1:" + std::to_string(closedPort) + ": Connection refused"},
    };
    std::vector<ModbusServer> gateways;
    for (const auto& c : cases) gateways.push_back(c.gateway);

    collectOnce(gateways);
    collectOnce(gateways);

    // One entry per gateway name, with no extra entries.
    EXPECT_EQ(links.all().size(), cases.size());
    for (const auto& c : cases) {
        const std::optional<LinkStats> stats = links.of(c.gateway.Name);
        ASSERT_TRUE(stats) << c.gateway.Name;
        EXPECT_EQ(countsText(*stats), c.counts) << c.gateway.Name;
        if (c.lastErrorStart.empty()) {
            // After two clean cycles, the gateway with a delayed slave has no last error.
            EXPECT_FALSE(stats->LastError) << c.gateway.Name << ": " << stats->LastError->Text;
        } else {
            ASSERT_TRUE(stats->LastError) << c.gateway.Name;
            EXPECT_TRUE(stats->LastError->Text.starts_with(c.lastErrorStart))
                << c.gateway.Name << ": " << stats->LastError->Text;
        }
    }
}

TEST_F(LinkStatistics, TheLastErrorIsTheNewestFailureAtItsTime) {
    Peer sim = startSimulator({"--slaves", "1,3", "--exception", "3=2"}, dir);
    const int closedPort = freePort();

    const WallTime first = clock.now.wall;
    // The answer after the failure leaves it the last error.
    collectOnce({tcpGateway("网关", sim.port, {sensorNamed(3, "丙"), sensorNamed(1, "甲")})});
    auto error = links.of("网关").value().LastError;
    ASSERT_TRUE(error);
    EXPECT_EQ(error->Text, "传感器 丙 (ID:3) 读取失败: 设备返回异常码: 02");
    EXPECT_EQ(error->At, first);

    // The clock moves forward so that the second failure carries a different time from the first.
    clock.advance(1h);
    const WallTime second = clock.now.wall;
    // The same name with a refused port updates the same entry, and the connect failure replaces
    // the earlier error along with its time.
    collectOnce({tcpGateway("网关", closedPort, {sensorNamed(1, "甲")})});
    error = links.of("网关").value().LastError;
    ASSERT_TRUE(error);
    EXPECT_EQ(error->Text, "连接失败: dial tcp 127.0.0.1:" + std::to_string(closedPort) + ": Connection refused");
    EXPECT_EQ(error->At, second);
}

}  // namespace
