// The whole alarm path in the real program: sensor polls the simulator, whose sensor
// reads above its limit, mails the alarm to aiosmtpd, records it in data.db, shows
// it raised in /api/sensors-status, and closes the row when a new limit set through
// the API takes the value back in range;
// and a mail server that stalls holds up no reading.

#include "support/mail_decode.h"
#include "support/harness.h"
#include "support/smtp_server.h"
#include "support/web_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

// The program with one gateway of the simulator and a mail server. By default the
// simulator's sensor 1 reads 35.5 °C against a limit of 30, mailed at once.
struct AlarmSite {
    explicit AlarmSite(const SmtpServerOptions& mailOptions,
                       const std::vector<std::string>& simulatorArgs = {"--slaves", "1", "--value", "1=355,500"},
                       const std::string& sensors = R"([{"slave_id":1,"name":"机房","temp_high":30,"alarm_duration":0}])")
        : sim(simulatorBinary, withAnyPort(simulatorArgs), dir.path), smtp(dir, mailOptions) {
        EXPECT_TRUE(sim.waitFor("listening on")) << sim.err();
        std::string listening = sim.out();
        int gatewayPort = std::stoi(listening.substr(listening.rfind(':') + 1));
        dir.write("config.json", R"({"modbus_servers":[{"name":"gw","ip":"127.0.0.1","port":)" +
                                     std::to_string(gatewayPort) +
                                     R"(,"register_type":"holding","scale_temp":0.1,"scale_humi":0.1,
        "sensors":)" + sensors + R"(}],
        "auth":{"username":"u","password":"p"},"web":{"port":)" +
                                     std::to_string(webPort) + R"(},"read_interval_sec":1,
        "email":{"smtp_host":"127.0.0.1","smtp_port":)" +
                                     std::to_string(smtp.port) +
                                     R"(,"from":"温湿度监控 <monitor@example.com>","to":["ops@example.com"]}})");
    }

    static std::vector<std::string> withAnyPort(std::vector<std::string> args) {
        args.insert(args.begin(), {"--port", "0"});
        return args;
    }

    TempDir dir;
    Process sim;
    SmtpServer smtp;
    int webPort = freePort();
};

TEST(AlarmEndToEnd, MailArrivesAndTheRowOpensAndCloses) {
    AlarmSite site({});
    TempDir& dir = site.dir;
    SmtpServer& smtp = site.smtp;
    const int webPort = site.webPort;
    Process sensor(sensorBinary, {}, dir.path);
    ASSERT_TRUE(sensor.waitFor("[127.0.0.1:1] temperature_high 超限开始: 35.50")) << sensor.err();
    ASSERT_TRUE(sensor.waitFor("[127.0.0.1:1] temperature_high 报警邮件已发送\n")) << sensor.err();
    ASSERT_TRUE(sensor.waitFor("报警邮件已发送至 [ops@example.com]\n")) << sensor.err();

    auto data = smtp.events("data");
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0]["rcpt_tos"], nlohmann::json::parse(R"(["ops@example.com"])"));
    auto mail = decodeMail(dir, data[0]["content"]);
    EXPECT_EQ(mail["subject"], "[温湿度报警] 127.0.0.1:1 - temperature_high");
    std::string body = mail["body"];
    EXPECT_NE(body.find("\n阈值: 30.00\n当前值: 35.50\n"), std::string::npos) << body;

    ASSERT_TRUE(sensor.waitFor("Web 服务启动在 :" + std::to_string(webPort))) << sensor.err();
    ASSERT_TRUE(waitForPort(webPort));
    // The sensor's alarms raised now, as the dashboard reads them.
    auto raised = [&] {
        HttpReply status = request(webPort, "GET", "/api/sensors-status", {{"Authorization", basicAuth("u", "p")}});
        return nlohmann::json::parse(status.body).at(0).at("alarms");
    };
    EXPECT_EQ(raised(), nlohmann::json::parse(R"(["temperature_high"])"));
    HttpReply res = request(webPort, "PUT", "/api/sensor-config",
                            {{"Authorization", basicAuth("u", "p")}, {"Content-Type", "application/json"}},
                            R"({"ip":"127.0.0.1","slave_id":1,"temp_high":40})");
    ASSERT_EQ(res.status, 200) << res.body;
    ASSERT_TRUE(sensor.waitFor("[127.0.0.1:1] temperature_high 恢复正常")) << sensor.err();
    EXPECT_EQ(raised(), nlohmann::json::array());

    // The row is closed by the writer's next commit, just after the log line.
    auto row = [&] {
        return queryColumn(dir.file("data.db"),
                           "SELECT sensor_key || '|' || alarm_type || '|' || threshold || '|' || current_value || '|' || "
                           "length(start_time) || '|' || (end_time IS NOT NULL) || '|' || (duration >= 1) || '|' || "
                           "mail_sent || '|' || (end_time >= start_time) FROM alarm_log");
    };
    const std::vector<std::string> closed{"127.0.0.1:1|temperature_high|30.0|35.5|19|1|1|1|1"};
    waitUntil([&] { return row() == closed; });
    EXPECT_EQ(row(), closed);
    EXPECT_EQ(smtp.events("data").size(), 1u);
}

TEST(AlarmEndToEnd, AStalledMailServerHoldsUpNoReading) {
    AlarmSite site({.stallData = true});
    Process sensor(sensorBinary, {}, site.dir.path);
    ASSERT_TRUE(sensor.waitFor("[127.0.0.1:1] temperature_high 报警邮件已发送\n")) << sensor.err();
    // The mail is stuck after DATA from here on.
    ASSERT_TRUE(waitUntil([&] { return !site.smtp.events("data").empty(); }));

    // Ten periods of 1 s while the mail server keeps the mail.
    const std::string reading = "[gw] 机房 (ID:1) 温度=35.50°C";
    const long before = occurrences(sensor.err(), reading);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    EXPECT_GE(occurrences(sensor.err(), reading) - before, 9) << sensor.err();
    EXPECT_EQ(occurrences(sensor.err(), "报警邮件已发送至"), 0) << sensor.err();
    EXPECT_EQ(queryColumn(site.dir.file("data.db"), "SELECT alarm_type || '|' || mail_sent FROM alarm_log"),
              std::vector<std::string>{"temperature_high|0"});
}

// A freezer at -10.0 °C (0xFF9C): read and served below zero, alarmed by an upper
// limit below zero, not by a lower one beneath it, and not by limits of 0.
TEST(AlarmEndToEnd, AFreezerBelowZeroIsAlarmedByNegativeLimits) {
    AlarmSite site({}, {"--slaves", "1-3", "--value", "1-3=-100,500"},
                   R"([{"slave_id":1,"name":"冷冻 1","temp_high":-15,"alarm_duration":0},
                       {"slave_id":2,"name":"冷冻 2","temp_low":-25,"alarm_duration":0},
                       {"slave_id":3,"name":"冷冻 3","temp_high":0,"temp_low":0,"alarm_duration":0}])");
    Process sensor(sensorBinary, {}, site.dir.path);
    ASSERT_TRUE(sensor.waitFor("[gw] 冷冻 1 (ID:1) 温度=-10.00°C, 湿度=50.00%")) << sensor.err();
    ASSERT_TRUE(sensor.waitFor("[127.0.0.1:1] temperature_high 超限开始: -10.00")) << sensor.err();
    ASSERT_TRUE(sensor.waitFor("报警邮件已发送至 [ops@example.com]\n")) << sensor.err();
    // Two more cycles in which the other two stay quiet.
    const std::string third = "[gw] 冷冻 3 (ID:3) 温度=-10.00°C";
    ASSERT_TRUE(waitUntil([&] { return occurrences(sensor.err(), third) >= 3; })) << sensor.err();
    EXPECT_EQ(sensor.err().find("[127.0.0.1:2]"), std::string::npos) << sensor.err();
    EXPECT_EQ(sensor.err().find("[127.0.0.1:3]"), std::string::npos) << sensor.err();

    auto data = site.smtp.events("data");
    ASSERT_EQ(data.size(), 1u);
    std::string body = decodeMail(site.dir, data[0]["content"])["body"];
    EXPECT_NE(body.find("\n阈值: -15.00\n当前值: -10.00\n"), std::string::npos) << body;
    EXPECT_EQ(queryColumn(site.dir.file("data.db"),
                          "SELECT sensor_key || '|' || alarm_type || '|' || threshold || '|' || current_value FROM alarm_log"),
              std::vector<std::string>{"127.0.0.1:1|temperature_high|-15.0|-10.0"});
    EXPECT_EQ(queryColumn(site.dir.file("data.db"), "SELECT DISTINCT temperature FROM sensor_data"),
              std::vector<std::string>{"-10.0"});

    ASSERT_TRUE(waitForPort(site.webPort));
    HttpReply latest = request(site.webPort, "GET", "/api/latest", {{"Authorization", basicAuth("u", "p")}});
    ASSERT_EQ(latest.status, 200) << latest.body;
    EXPECT_EQ(nlohmann::json::parse(latest.body)["127.0.0.1:1"]["temperature"], -10.0) << latest.body;
}

}  // namespace
