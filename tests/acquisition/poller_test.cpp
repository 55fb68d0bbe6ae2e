// One poller per gateway, in the real program: a gateway that never lets its poller
// read delays only its own sensors.
#include "support/peers.h"
#include "support/web_client.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// A loopback port whose accept queue (backlog 0) holds one connection that is never
// accepted: the kernel drops every further SYN, so a connect hangs as it does to an
// unroutable address, until the client gives up.
struct UnroutablePort {
    UnroutablePort() : filler(connectLoopback(listener.port)) { EXPECT_GE(filler, 0); }
    ~UnroutablePort() {
        ::close(filler);
        ::close(listener.fd);
    }
    const LoopbackListener listener = listenLoopback(0);
    const int filler;
};

// Each case: a bad gateway and the start of the line its poller logs for each failed attempt.
struct BadGatewayCase {
    std::string name;
    int port;
    std::string failure;
};

TEST(Pollers, ABadGatewayDelaysOnlyItsOwnSensors) {
    TempDir dir;
    Peer blackHole = startSimulator({"--slaves", "1-4", "--silent", "1-4"}, dir);
    UnroutablePort unroutable;
    const std::vector<BadGatewayCase> cases{
        {"accepts and never answers", blackHole.port, "[坏网关] 传感器"},
        {"connect hangs until its time-out", unroutable.listener.port,
         "[坏网关] 连接失败: dial tcp 127.0.0.1:" + std::to_string(unroutable.listener.port) + ": i/o timeout"},
    };
    Peer healthy = startSimulator({"--host", "127.0.0.2", "--slaves", "1", "--value", "1=215,433"}, dir);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int webPort = freePort();
        dir.write("config.json", R"({"modbus_servers":[
 {"name":"坏网关","ip":"127.0.0.1","port":)" + std::to_string(c.port) +
                                     R"(,"sensors":[{"slave_id":1},{"slave_id":2},{"slave_id":3},{"slave_id":4}]},
 {"name":"好网关","ip":"127.0.0.2","port":)" + std::to_string(healthy.port) +
                                     R"(,"scale_temp":0.1,"scale_humi":0.1,"sensors":[{"slave_id":1,"name":"好"}]}],
 "auth":{"username":"u","password":"p"},"web":{"port":)" + std::to_string(webPort) +
                                     R"(},"read_interval_sec":1})");
        Process sensor(sensorBinary, {}, dir.path);
        const std::string reading = "[好网关] 好 (ID:1) 温度=21.50°C";
        ASSERT_TRUE(sensor.waitFor(reading)) << sensor.err();
        ASSERT_TRUE(waitForPort(webPort));

        // Two more failed attempts of the bad gateway, each held up a whole time-out, watched
        // from the dashboard's side all along. A poller shared with the bad gateway would read
        // the good one once per attempt at most; its own reads it every period of 1 s.
        const long before = occurrences(sensor.err(), reading);
        const long failedBefore = occurrences(sensor.err(), c.failure);
        const auto giveUp = std::chrono::steady_clock::now() + 120s;
        long offline = 0, asked = 0;
        while (occurrences(sensor.err(), c.failure) < failedBefore + 2) {
            ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << sensor.err();
            HttpReply r = request(webPort, "GET", "/api/sensors-status", {{"Authorization", basicAuth("u", "p")}});
            ASSERT_EQ(r.status, 200) << r.body;
            size_t at = r.body.find(R"("key":"127.0.0.2:1")");
            ASSERT_NE(at, std::string::npos) << r.body;
            ++asked;
            if (r.body.compare(r.body.find("\"online\":", at), 14, "\"online\":true,") != 0) ++offline;
            std::this_thread::sleep_for(200ms);
        }
        EXPECT_GE(occurrences(sensor.err(), reading) - before, 3) << sensor.err();
        EXPECT_EQ(offline, 0) << "of " << asked;
    }
}

}  // namespace
