// The notification outbox: when a channel may send (back-off, the robots' limit of
// messages a minute), and the whole server against loopback receivers: a webhook
// that is down through two kill -9 of the server gets every notification once, a
// robot that is up meanwhile gets its own without waiting; alarms acknowledged and
// sensors silenced through the API; the notice of a gap in monitoring.

#include "support/peers.h"
#include "support/robot_receiver.h"
#include "support/web_client.h"

#include "core/clock.h"
#include "notify/sender.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <map>
#include <set>

using namespace sensor;
using namespace std::chrono_literals;

namespace {

TEST(ChannelPace, FailuresBackOffDoublingUpToTheLongestAndASuccessStartsAgain) {
    const SenderOptions options{.firstRetry = 10s, .longestRetry = 60s};
    ChannelPace pace(options, false);
    MonoTime now{};
    const std::chrono::seconds expected[] = {10s, 20s, 40s, 60s, 60s};
    for (auto wait : expected) {
        pace.attempted(now, false);
        EXPECT_EQ(pace.allowance(now + wait - 1ms), 0u) << wait.count();
        EXPECT_EQ(pace.nextChance(now), now + wait);
        now += wait;
        EXPECT_GT(pace.allowance(now), 0u);
    }
    pace.attempted(now, true);
    pace.attempted(now, false);
    EXPECT_EQ(pace.nextChance(now), now + 10s);
}

TEST(ChannelPace, ARobotTakesAtMostItsLimitInAnyMinute) {
    const SenderOptions options{.robotPerMinute = 20};
    ChannelPace robot(options, true);
    MonoTime now{};
    EXPECT_EQ(robot.allowance(now), 20u);
    for (int i = 0; i < 20; ++i) robot.attempted(now + i * 1s, true);
    const MonoTime last = now + 19s;
    EXPECT_EQ(robot.allowance(last), 0u);
    EXPECT_EQ(robot.nextChance(last), now + 60s);  // when the first of the twenty leaves the minute
    EXPECT_EQ(robot.allowance(now + 60s), 1u);
    EXPECT_EQ(robot.allowance(now + 79s), 20u);
    ChannelPace webhook(options, false);
    for (int i = 0; i < 100; ++i) webhook.attempted(now, true);
    EXPECT_GT(webhook.allowance(now), 100u);
}

const HeaderList auth{{"Authorization", basicAuth("u", "p")}};

// A server of one gateway of two sensors read every second, the first of which is
// always above its upper limit, with the channels given.
struct Site {
    explicit Site(const nlohmann::json& notify) {
        sim = startSimulator({"--slaves", "1-2"}, dir);
        webPort = freePort();
        nlohmann::json config = {
            {"modbus_servers",
             {{{"name", "冷库网关"}, {"ip", "127.0.0.1"}, {"port", sim.port}, {"scale_temp", 0.1},
               {"scale_humi", 0.1},
               {"sensors",
                {{{"slave_id", 1}, {"name", "冷库一号"}, {"temp_high", 1}, {"alarm_duration", 0}},
                 {{"slave_id", 2}, {"name", "冷库二号"}}}}}}},
            {"auth", {{"username", "u"}, {"password", "p"}}},
            {"web", {{"port", webPort}}},
            {"read_interval_sec", 1},
            {"notify", notify}};
        dir.write("config.json", config.dump());
    }
    std::unique_ptr<Process> start() {
        auto sensor = std::make_unique<Process>(sensorBinary, std::vector<std::string>{}, dir.path);
        EXPECT_TRUE(waitForPort(webPort)) << sensor->err();
        return sensor;
    }
    std::vector<std::string> query(const std::string& sql) { return queryColumn(dir.file("data.db"), sql); }

    TempDir dir;
    Peer sim;
    int webPort = 0;
};

// The requests a receiver answered with success, by token.
std::vector<nlohmann::json> taken(const RobotReceiver& r) {
    std::vector<nlohmann::json> out;
    for (auto& q : r.requests())
        if (q["problem"] == "" && q["answer"] == "ok") out.push_back(q);
    return out;
}

TEST(OutboxThroughTheServer, EveryNotificationOnceThroughAnOutageAndTwoKillNine) {
    TempDir receivers;
    RobotReceiver down(receivers), up(receivers);
    down.control({{"answer", "http500"}});
    Site site(nlohmann::json::array(
        {{{"type", "webhook"}, {"name", "hook"}, {"url", down.url("webhook", "t1")}, {"secret", "s"}},
         {{"type", "wecom"}, {"name", "值班群"}, {"url", up.url("wecom", "k1")}}}));
    std::unique_ptr<Process> sensor;
    for (int run = 0; run < 3; ++run) {
        const size_t tried = down.requests().size();
        sensor = site.start();
        ASSERT_TRUE(sensor->waitFor("temperature_high 报警邮件已发送")) << sensor->err();
        ASSERT_TRUE(waitUntil([&] { return down.requests().size() > tried; })) << sensor->err();
        // The webhook's try may be of an earlier run's alarm, retried at the start: the
        // kill waits until this run's alarm is stored, which a crash before its commit would lose.
        ASSERT_TRUE(waitUntil([&] {
            return std::stoi(site.query("SELECT count(*) FROM notify_event WHERE kind = 'alarm'").at(0)) > run;
        })) << sensor->err();
        if (run == 2) break;
        ::kill(sensor->pid, SIGKILL);
        sensor->waitExit();
    }
    // The robot that stayed up takes each run's alarm while the webhook is down (a
    // run's may have waited for the next start, when the kill came first).
    EXPECT_TRUE(waitUntil([&] { return taken(up).size() >= 3; })) << sensor->err();
    EXPECT_TRUE(taken(down).empty());
    EXPECT_NE(sensor->err().find("[通知] hook 发送失败（http://127.0.0.1:" + std::to_string(down.peer.port) + "/…）"),
              std::string::npos)
        << sensor->err();
    EXPECT_EQ(sensor->err().find("/hook/t1"), std::string::npos) << "the URL's token was logged";

    // Meanwhile the alarm list tells why the webhook's delivery waits, as the outbox has it.
    nlohmann::json hook;
    ASSERT_TRUE(waitUntil([&] {
        auto list = nlohmann::json::parse(
            request(site.webPort, "GET", "/api/alarms?sensor_key=127.0.0.1:1", auth).body, nullptr, false);
        for (auto& alarm : list.is_array() ? list : nlohmann::json::array())
            for (auto& d : alarm["deliveries"])
                if (d["channel"] == "hook" && d.contains("error")) {
                    hook = d;
                    hook["alarm"] = alarm["id"];
                    return true;
                }
        return false;
    })) << sensor->err();
    EXPECT_EQ(hook["state"], "waiting") << hook.dump();
    EXPECT_EQ(hook["error"].get<std::string>().rfind("HTTP status 500: Internal Server Error", 0), 0u) << hook.dump();
    EXPECT_EQ(site.query("SELECT d.last_error FROM notify_delivery d JOIN notify_event e ON e.id = d.event_id "
                         "WHERE d.channel = 'hook' AND e.kind = 'alarm' AND e.alarm_id = " + hook["alarm"].dump()),
              std::vector<std::string>{hook["error"].get<std::string>()});

    down.control({{"answer", "ok"}});
    ASSERT_TRUE(waitUntil(
        [&] { return site.query("SELECT count(*) FROM notify_delivery WHERE state != 'sent'") == std::vector<std::string>{"0"}; },
        60s))
        << sensor->err();
    ::kill(sensor->pid, SIGTERM);
    sensor->waitExit();

    std::multiset<std::string> delivered;
    for (auto& q : taken(down))
        delivered.insert(q["body"]["event"].get<std::string>() + " " +
                         std::to_string(q["body"].value("alarm_id", 0LL)) + " " + q["body"].value("time", ""));
    std::multiset<std::string> recorded;
    for (auto& row : site.query("SELECT e.kind || ' ' || coalesce(e.alarm_id, 0) || ' ' || e.created FROM "
                                "notify_delivery d JOIN notify_event e ON e.id = d.event_id WHERE d.channel = 'hook'"))
        recorded.insert(row);
    EXPECT_EQ(delivered, recorded);
    EXPECT_GE(recorded.count("alarm 1 " + site.query("SELECT created FROM notify_event WHERE alarm_id = 1").at(0)), 1u);
    EXPECT_GE(site.query("SELECT count(*) FROM notify_event WHERE kind = 'alarm'"), std::vector<std::string>{"3"});
}

TEST(OutboxThroughTheServer, AcknowledgementsSilencesAndAGapInMonitoring) {
    TempDir receivers;
    RobotReceiver robot(receivers);
    Site site(nlohmann::json::array({{{"type", "dingtalk"},
                                      {"name", "钉钉"},
                                      {"url", robot.url("dingtalk", "d1")},
                                      {"secret", "sec"},
                                      {"events", {"alarm", "ack", "downtime"}}}}));
    robot.control({{"secrets", {{"d1", "sec"}}}});
    auto sensor = site.start();
    ASSERT_TRUE(sensor->waitFor("temperature_high 报警邮件已发送")) << sensor->err();

    // The alarm list shows which channel delivered the alarm.
    nlohmann::json alarm;
    ASSERT_TRUE(waitUntil([&] {
        auto list = nlohmann::json::parse(request(site.webPort, "GET", "/api/alarms?sensor_key=127.0.0.1:1", auth).body);
        if (!list.is_array()) return false;
        alarm = list[0];
        return alarm["deliveries"].size() == 1 && alarm["deliveries"][0]["state"] == "sent";
    })) << alarm.dump();
    EXPECT_EQ(alarm["deliveries"][0]["channel"], "钉钉");
    EXPECT_EQ(alarm["ack"], nullptr);

    const std::string id = std::to_string(alarm["id"].get<long long>());
    struct Case {
        std::string target, body;
        int status;
        std::string field;
    };
    const std::string later = timestampText(std::chrono::system_clock::now() + 1h);
    const Case cases[] = {
        {"/api/alarm-ack", R"({"id":)" + id + R"(,"note":"在处理\n[x] 恢复正常"})", 200, ""},
        {"/api/alarm-ack", R"({"id":999999,"note":""})", 404, ""},
        {"/api/alarm-ack", R"({"id":)" + id + R"(,"note":")" + std::string(201, 'x') + R"("})", 400, "note"},
        {"/api/sensor-silence", R"({"sensor_key":"127.0.0.1:2","until":")" + later + R"(","note":"除霜"})", 200, ""},
        {"/api/sensor-silence", R"({"sensor_key":"127.0.0.1:2","until":"2000-01-01 00:00:00"})", 400, "until"},
        {"/api/sensor-silence", R"({"sensor_key":"127.0.0.1:2","until":"tomorrow"})", 400, "until"},
        {"/api/sensor-silence", R"({"sensor_key":"127.0.0.9:2","until":""})", 404, ""},
    };
    for (const Case& c : cases) {
        HttpReply r = request(site.webPort, "PUT", c.target, auth, c.body);
        EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
        if (!c.field.empty()) {
            EXPECT_EQ(nlohmann::json::parse(r.body)["field"], c.field) << c.body;
        }
    }
    alarm = nlohmann::json::parse(request(site.webPort, "GET", "/api/alarms?sensor_key=127.0.0.1:1", auth).body)[0];
    EXPECT_EQ(alarm["ack"]["user"], "u");
    EXPECT_EQ(alarm["ack"]["note"], "在处理 [x] 恢复正常");
    ASSERT_TRUE(waitUntil([&] {
        for (auto& q : taken(robot))
            if (q["content"].get<std::string>().find("在处理") != std::string::npos) return true;
        return false;
    }));
    for (auto& q : robot.requests()) EXPECT_TRUE(q["signed"]) << q.dump();
    const std::string metrics = request(site.webPort, "GET", "/metrics", auth).body;
    EXPECT_NE(metrics.find("sensor_notifications_sent_total{channel=\"钉钉\",type=\"dingtalk\"} 2"), std::string::npos)
        << metrics;

    // The silence outlives a restart; the box was off for two hours meanwhile.
    ::kill(sensor->pid, SIGTERM);
    sensor->waitExit();
    runSql(site.dir.file("data.db"), "UPDATE sensor_data SET timestamp = datetime(timestamp, '-2 hours')");
    sensor = site.start();
    ASSERT_TRUE(sensor->waitFor("监控中断: ")) << sensor->err();
    auto silenced = [&] {
        for (auto& s : nlohmann::json::parse(request(site.webPort, "GET", "/api/sensors-status", auth).body))
            if (s["key"] == "127.0.0.1:2") return s.value("silenced_until", "") + " " + s.value("silence_note", "");
        return std::string("no sensor");
    };
    EXPECT_EQ(silenced(), later + " 除霜");
    ASSERT_TRUE(waitUntil([&] {
        for (auto& q : taken(robot))
            if (q["content"].get<std::string>().find("监控中断") != std::string::npos) return true;
        return false;
    })) << sensor->err();
    EXPECT_EQ(request(site.webPort, "PUT", "/api/sensor-silence", auth, R"({"sensor_key":"127.0.0.1:2","until":""})").status,
              200);
    EXPECT_EQ(silenced(), " ");
}

}  // namespace
