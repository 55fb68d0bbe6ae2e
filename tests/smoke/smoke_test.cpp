// The whole program end to end: sensor polls a simulated gateway, stores the
// readings and serves them. Runs on every build, the ARM one under emulation.
#include "support/harness.h"
#include "support/web_client.h"

#include <csignal>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

TEST(Smoke, PollsStoresAndServesReadings) {
    TempDir dir;
    int gatewayPort = freePort(), webPort = freePort();
    Process sim(simulatorBinary, {"--port", std::to_string(gatewayPort), "--slaves", "1-2", "--value", "1=253,481",
                                  "--value", "2=65436,1000"},
                dir.path);
    ASSERT_TRUE(sim.waitFor("listening on")) << sim.err();
    dir.write("config.json", R"({"modbus_servers":[{"name":"gw","ip":"127.0.0.1","port":)" +
                                 std::to_string(gatewayPort) +
                                 R"(,"register_type":"holding","scale_temp":0.1,"scale_humi":0.1,
        "sensors":[{"slave_id":1,"name":"A"},{"slave_id":2,"name":"B"}]}],
        "auth":{"username":"u","password":"p"},"web":{"port":)" +
                                 std::to_string(webPort) + R"(},"read_interval_sec":1})");
    Process sensor(sensorBinary, {}, dir.path);
    ASSERT_TRUE(sensor.waitFor("[gw] A (ID:1) 温度=25.30°C, 湿度=48.10%")) << sensor.err();
    ASSERT_TRUE(sensor.waitFor("[gw] B (ID:2) 温度=-10.00°C, 湿度=100.00%")) << sensor.err();
    ASSERT_TRUE(sensor.waitFor("Web 服务启动在 :" + std::to_string(webPort))) << sensor.err();
    ASSERT_TRUE(waitForPort(webPort));

    const HeaderList auth{{"Authorization", basicAuth("u", "p")}};
    HttpReply res = request(webPort, "GET", "/api/latest", auth);
    ASSERT_EQ(res.status, 200);
    auto latest = nlohmann::json::parse(res.body);
    EXPECT_DOUBLE_EQ(latest["127.0.0.1:1"]["temperature"].get<double>(), 25.3);
    EXPECT_DOUBLE_EQ(latest["127.0.0.1:1"]["humidity"].get<double>(), 48.1);
    EXPECT_EQ(latest["127.0.0.1:1"]["name"], "A");
    // 0xFF9C: below zero in two's complement.
    EXPECT_DOUBLE_EQ(latest["127.0.0.1:2"]["temperature"].get<double>(), -10.0);

    // The answer holds the readings taken so far, still queued for their batch; the
    // file holds them once the program has ended.
    HttpReply recent = request(webPort, "GET", "/api/recent?sensor_key=127.0.0.1:1", auth);
    ASSERT_EQ(recent.status, 200);
    EXPECT_EQ(nlohmann::json::parse(recent.body)["temperature"][0], 25.3);
    ::kill(sensor.pid, SIGTERM);
    EXPECT_EQ(sensor.waitExit(), -1);  // ended by the signal
    EXPECT_EQ(queryColumn(dir.file("data.db"),
                          "SELECT DISTINCT temperature || ' ' || humidity FROM sensor_data WHERE sensor_key = '127.0.0.1:1'"),
              std::vector<std::string>{"25.3 48.1"});
}
