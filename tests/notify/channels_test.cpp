// The chat robots and the webhook: requests made by channelRequest and sent by post()
// to robot_receiver.py, which checks each as the robot's documentation gives it
// (shape, size limit, signature recomputed in Python) and answers as the robot
// would; checkAnswer reads the answer.

#include "support/robot_receiver.h"

#include "notify/channel_protocol.h"
#include "notify/channel_texts.h"
#include "notify/http_post.h"

#include <gtest/gtest.h>

#include <thread>

using namespace sensor;
using namespace std::chrono_literals;

namespace {

const std::string robotTypes[] = {"wecom", "dingtalk", "feishu"};

// A local time of the form the messages show.
WallTime at(const char* text) { return parseTimestamp(text).value(); }

NotifyEvent temperatureAlarm(const std::string& name = "冷库一号") {
    NotifyEvent e;
    e.kind = EventKind::Alarm;
    e.alarmId = 42;
    e.sensorKey = "10.0.0.5:3";
    e.sensorName = name;
    e.gateway = "一号网关";
    e.alarmType = AlarmType::TemperatureHigh;
    e.limit = 8;
    e.value = 9.25;
    e.start = at("2025-03-07 08:05:09");
    e.duration = 3723;
    e.time = at("2025-03-07 09:07:12");
    return e;
}

NotifyEvent offlineAlarm() {
    NotifyEvent e;
    e.kind = EventKind::Alarm;
    e.sensorKey = "serial:/dev/ttyUSB0:2";
    e.alarmType = AlarmType::Offline;
    e.limit = 10;
    e.start = at("2025-03-07 08:00:00");
    e.duration = 600;
    e.time = at("2025-03-07 08:10:00");
    return e;
}

NotifyChannel channelOf(const std::string& type, const std::string& url, const std::string& secret = "") {
    NotifyChannel c;
    c.Type = type;
    c.Name = type + "-test";
    c.Url = url;
    c.Secret = secret;
    return c;
}

struct Sent {
    ChannelRequest request;
    Result<HttpAnswer> answer;
    Status check;  // checkAnswer's verdict, or the error of post()
};

// The events sent to the channel as the sender sends them.
Sent send(const NotifyChannel& channel, std::span<const NotifyEvent> events,
          WallTime now = std::chrono::system_clock::now()) {
    ChannelRequest request = channelRequest(channel, events, now);
    Result<HttpAnswer> answer = post(request.post, PostOptions{});
    Status check = answer ? checkAnswer(channel, answer->status, answer->body) : answer.error();
    return {std::move(request), std::move(answer), std::move(check)};
}

std::string contentOf(const nlohmann::json& recorded) { return recorded["content"].get<std::string>(); }

// The form the markdown robots show of a text: markup characters full-width.
std::string fullWidthMarkup(std::string text) {
    const std::pair<std::string, std::string> forms[] = {{"*", "＊"}, {"_", "＿"}, {"[", "［"}, {"]", "］"},
                                                         {"<", "＜"}, {">", "＞"}, {"#", "＃"}};
    for (auto& [ascii, wide] : forms)
        for (size_t at = 0; (at = text.find(ascii, at)) != std::string::npos; at += wide.size())
            text.replace(at, ascii.size(), wide);
    return text;
}

class Channels : public ::testing::Test {
protected:
    TempDir dir;
    RobotReceiver robot{dir};
};

TEST_F(Channels, EachTypeSignedOrNotIsTakenByItsRobot) {
    struct Case {
        std::string type, secret;
        bool signs;
    } cases[] = {
        {"wecom", "", false},       {"wecom", "WeCom has no signing", false},
        {"dingtalk", "", false},    {"dingtalk", "SEC+/=密钥", true},
        {"feishu", "", false},      {"feishu", "fs secret\n", true},
        {"webhook", "", false},     {"webhook", "wh/secret", true},
    };
    nlohmann::json secrets = nlohmann::json::object();
    for (size_t i = 0; i < std::size(cases); ++i)
        if (cases[i].signs) secrets["t" + std::to_string(i)] = cases[i].secret;
    robot.control({{"secrets", secrets}});

    const NotifyEvent event = temperatureAlarm();
    for (size_t i = 0; i < std::size(cases); ++i) {
        auto& c = cases[i];
        SCOPED_TRACE(c.type + " with secret '" + c.secret + "'");
        std::string token = "t" + std::to_string(i);
        Sent sent = send(channelOf(c.type, robot.url(c.type, token), c.secret), {&event, 1});
        ASSERT_TRUE(sent.answer) << sent.answer.error().message;
        EXPECT_EQ(sent.answer->status, 200);
        EXPECT_FALSE(sent.check) << sent.check->message;
        EXPECT_EQ(sent.request.carried, 1u);
        auto got = robot.requests().back();
        EXPECT_EQ(got["token"], token);
        EXPECT_EQ(got["problem"], "");
        EXPECT_EQ(got["signed"], c.signs);
        if (c.type == "webhook") {
            EXPECT_EQ(got["content"], nlohmann::json::parse(eventJson(event)));
        } else {
            EXPECT_NE(contentOf(got).find("温湿度报警：冷库一号 温度过高"), std::string::npos) << contentOf(got);
            EXPECT_NE(contentOf(got).find("当前值: 9.25"), std::string::npos) << contentOf(got);
        }
    }
}

TEST_F(Channels, RefusedSignaturesAreReported) {
    struct Case {
        std::string type, channelSecret, robotSecret;
        std::chrono::hours clockOffset;
        std::string error;
    } cases[] = {
        {"dingtalk", "right", "wrong", 0h, "errcode 310000"},
        {"dingtalk", "", "right", 0h, "errcode 310000"},
        {"dingtalk", "right", "right", -2h, "errcode 310000"},
        {"feishu", "right", "wrong", 0h, "code 19021"},
        {"feishu", "", "right", 0h, "code 19021"},
        {"feishu", "right", "right", 2h, "code 19021"},
        {"webhook", "right", "wrong", 0h, "HTTP status 401"},
        {"webhook", "", "right", 0h, "HTTP status 401"},
    };
    nlohmann::json secrets = nlohmann::json::object();
    for (size_t i = 0; i < std::size(cases); ++i) secrets["t" + std::to_string(i)] = cases[i].robotSecret;
    robot.control({{"secrets", secrets}});

    const NotifyEvent event = temperatureAlarm();
    for (size_t i = 0; i < std::size(cases); ++i) {
        auto& c = cases[i];
        SCOPED_TRACE(c.type + " signed with '" + c.channelSecret + "', expecting '" + c.robotSecret + "'");
        auto channel = channelOf(c.type, robot.url(c.type, "t" + std::to_string(i)), c.channelSecret);
        Sent sent = send(channel, {&event, 1}, std::chrono::system_clock::now() + c.clockOffset);
        ASSERT_TRUE(sent.check);
        EXPECT_NE(sent.check->message.find(c.error), std::string::npos) << sent.check->message;
        EXPECT_NE(robot.requests().back()["problem"], "");
    }
}

TEST_F(Channels, RobotErrorsAndFailedAnswersNameTheirCode) {
    struct Case {
        std::string type;
        nlohmann::json answer;
        std::string error;
    } cases[] = {
        {"wecom", {{"answer", "code"}, {"code", 93000}, {"message", "invalid webhook url"}},
         "errcode 93000: invalid webhook url"},
        {"wecom", {{"answer", "code"}, {"code", 45009}, {"message", "api freq out of limit"}},
         "errcode 45009: api freq out of limit"},
        {"dingtalk", {{"answer", "code"}, {"code", 130101}, {"message", "send too fast"}},
         "errcode 130101: send too fast"},
        {"feishu", {{"answer", "code"}, {"code", 9499}, {"message", "Bad Request"}}, "code 9499: Bad Request"},
        {"feishu", {{"answer", "code"}, {"code", 11232}, {"message", "frequency limited"}},
         "code 11232: frequency limited"},
        {"wecom", {{"answer", "http500"}}, "HTTP status 500: Internal Server Error"},
        {"webhook", {{"answer", "http500"}}, "HTTP status 500"},
        // Not followed: the receiver sees one request, the answer is the redirect.
        {"dingtalk", {{"answer", "redirect"}}, "HTTP status 302"},
    };
    const NotifyEvent event = temperatureAlarm();
    for (auto& c : cases) {
        SCOPED_TRACE(c.type + " answering " + c.answer.dump());
        robot.control(c.answer);
        size_t before = robot.requests().size();
        Sent sent = send(channelOf(c.type, robot.url(c.type, "key")), {&event, 1});
        ASSERT_TRUE(sent.answer) << sent.answer.error().message;
        ASSERT_TRUE(sent.check);
        EXPECT_NE(sent.check->message.find(c.error), std::string::npos) << sent.check->message;
        EXPECT_EQ(robot.requests().size(), before + 1);
    }
}

TEST(CheckAnswer, ReadsEachRobotsAnswer) {
    struct Case {
        std::string type;
        long status;
        std::string body;
        std::string error;  // empty: taken
        ErrorKind kind = ErrorKind::Other;
    } cases[] = {
        {"wecom", 200, R"({"errcode":0,"errmsg":"ok"})", ""},
        {"feishu", 200, R"({"StatusCode":0,"StatusMessage":"success"})", ""},
        {"feishu", 200, R"({"StatusCode":19021,"StatusMessage":"sign match fail"})",
         "StatusCode 19021: sign match fail"},
        {"feishu", 200, R"({"code":19024,"msg":"Key Words Not Found","StatusCode":0})",
         "code 19024: Key Words Not Found"},
        {"wecom", 200, "<html>busy</html>", "the answer is not a JSON object: <html>busy</html>", ErrorKind::Parse},
        {"dingtalk", 200, "[0]", "the answer is not a JSON object", ErrorKind::Parse},
        {"dingtalk", 200, R"({"errmsg":"ok"})", "the answer has no errcode", ErrorKind::Parse},
        {"wecom", 200, R"({"errcode":"0"})", "the answer has no errcode", ErrorKind::Parse},
        {"dingtalk", 503, "overloaded\nretry later", "HTTP status 503: overloaded retry later"},
        {"webhook", 204, "", ""},
        {"webhook", 200, "not JSON, and no matter", ""},
        {"webhook", 404, "", "HTTP status 404"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.type + " " + std::to_string(c.status) + " " + c.body);
        Status s = checkAnswer(channelOf(c.type, "http://127.0.0.1/"), c.status, c.body);
        if (c.error.empty()) {
            EXPECT_FALSE(s) << s->message;
            continue;
        }
        ASSERT_TRUE(s);
        EXPECT_EQ(s->message.substr(0, c.error.size()), c.error);
        EXPECT_EQ(s->kind, c.kind);
    }
}

TEST_F(Channels, DigestTakesWhatFitsAndSaysHowMany) {
    std::vector<NotifyEvent> events;
    for (int i = 0; i < 200; ++i) {
        NotifyEvent e = i % 4 == 3 ? offlineAlarm() : temperatureAlarm();
        e.kind = eventKinds[i % 4].kind;
        e.sensorName = "冷库[" + std::to_string(i) + "]*_号";
        events.push_back(e);
    }
    auto name = [&](size_t i, const std::string& type) {
        return type == "feishu" ? events[i].sensorName : fullWidthMarkup(events[i].sensorName);
    };
    for (auto& type : robotTypes) {
        SCOPED_TRACE(type);
        Sent sent = send(channelOf(type, robot.url(type, "digest")), events);
        EXPECT_FALSE(sent.check) << sent.check->message;
        size_t carried = sent.request.carried;
        EXPECT_GT(carried, 10u);
        EXPECT_LT(carried, events.size());
        auto got = robot.requests().back();
        EXPECT_EQ(got["problem"], "");
        std::string content = contentOf(got);
        EXPECT_LE(content.size(), 4096u);
        EXPECT_NE(content.find("传感器通知汇总（" + std::to_string(carried) + " 条）"), std::string::npos) << content;
        for (size_t i = 0; i < carried; ++i)
            EXPECT_NE(content.find(name(i, type)), std::string::npos) << name(i, type) << " missing";
        EXPECT_EQ(content.find(name(carried, type)), std::string::npos) << "not carried, yet there";
        if (type != "feishu") {
            EXPECT_EQ(content.find_first_of("*_[]"), std::string::npos) << content;
        }
        if (type == "dingtalk") {
            EXPECT_EQ(got["title"], "📋 传感器通知汇总（" + std::to_string(carried) + " 条）");
        }
    }
    // A webhook takes one event a request, whole.
    Sent sent = send(channelOf("webhook", robot.url("webhook", "digest")), events);
    EXPECT_FALSE(sent.check) << sent.check->message;
    EXPECT_EQ(sent.request.carried, 1u);
    EXPECT_EQ(robot.requests().back()["content"], nlohmann::json::parse(eventJson(events[0])));
}

TEST_F(Channels, OversizedEventIsCutAtACharacterAndStillSent) {
    NotifyEvent e = temperatureAlarm("**冷库**<font color=\"warning\">[链接](http://x)</font>");
    e.kind = EventKind::Ack;
    e.ackUser = "张三";
    for (auto& type : robotTypes) {
        // One to three ASCII bytes first: at least one of the notes would be cut
        // inside a character of three bytes.
        for (std::string lead : {"a", "ab", "abc"}) {
            SCOPED_TRACE(type + " note after " + lead);
            e.ackNote = lead + "\n";
            for (int i = 0; i < 2000; ++i) e.ackNote += "很";
            e.ackNote += "尾巴";
            Sent sent = send(channelOf(type, robot.url(type, "long")), {&e, 1});
            EXPECT_FALSE(sent.check) << sent.check->message;
            EXPECT_EQ(sent.request.carried, 1u);
            auto got = robot.requests().back();
            EXPECT_EQ(got["problem"], "");
            std::string content = contentOf(got);
            EXPECT_LE(content.size(), 4096u);
            EXPECT_GT(content.size(), 4000u);
            EXPECT_TRUE(content.ends_with("很…")) << content.substr(content.size() - 20);
            EXPECT_EQ(content.find("\xEF\xBF\xBD"), std::string::npos) << "a character was split";
            // A line break in the note stays inside its line.
            EXPECT_NE(content.find("备注: " + lead + " 很很"), std::string::npos);
            if (type == "feishu") {
                EXPECT_NE(content.find(e.sensorName), std::string::npos);
            } else {
                EXPECT_NE(content.find(fullWidthMarkup(e.sensorName)), std::string::npos);
                EXPECT_EQ(content.find("**"), std::string::npos);
                EXPECT_EQ(content.find("<font"), std::string::npos);
            }
        }
    }
    Sent sent = send(channelOf("webhook", robot.url("webhook", "long")), {&e, 1});
    EXPECT_FALSE(sent.check) << sent.check->message;
    EXPECT_EQ(robot.requests().back()["content"]["ack_note"], e.ackNote);
}

TEST(EventTexts, TitleAndLinesByKind) {
    NotifyEvent ended = temperatureAlarm();
    ended.kind = EventKind::End;
    ended.end = at("2025-03-07 09:07:12");
    NotifyEvent reminder = temperatureAlarm();
    reminder.kind = EventKind::Reminder;
    NotifyEvent acked = temperatureAlarm();
    acked.kind = EventKind::Ack;
    acked.gateway = "";
    acked.ackUser = "张三";
    acked.ackNote = "已开门通风";
    NotifyEvent downtime;
    downtime.kind = EventKind::Downtime;
    downtime.start = at("2025-03-07 02:00:00");
    downtime.end = at("2025-03-07 03:30:00");
    downtime.duration = 5400;

    const std::vector<std::string> alarmLines = {
        "传感器: 冷库一号 (10.0.0.5:3)", "网关: 一号网关",   "报警类型: 温度过高",
        "阈值: 8.00",                    "当前值: 9.25",     "开始时间: 2025-03-07 08:05:09",
        "持续时间: 1h2m3s"};
    struct Case {
        NotifyEvent event;
        std::string title;
        std::vector<std::string> lines;
    } cases[] = {
        {temperatureAlarm(), "🚨 温湿度报警：冷库一号 温度过高", alarmLines},
        {offlineAlarm(),
         "🔌 连接中断：serial:/dev/ttyUSB0:2",
         {"传感器: serial:/dev/ttyUSB0:2", "报警类型: 连接中断", "超时阈值: 10 分钟", "开始时间: 2025-03-07 08:00:00",
          "持续时间: 10m0s"}},
        {ended,
         "✅ 恢复正常：冷库一号 温度过高",
         {"传感器: 冷库一号 (10.0.0.5:3)", "网关: 一号网关", "报警类型: 温度过高", "阈值: 8.00", "当前值: 9.25",
          "开始时间: 2025-03-07 08:05:09", "结束时间: 2025-03-07 09:07:12", "持续时间: 1h2m3s"}},
        {reminder, "⏰ 报警仍未恢复：冷库一号 温度过高", alarmLines},
        {acked,
         "👌 报警已确认：冷库一号 温度过高",
         {"传感器: 冷库一号 (10.0.0.5:3)", "报警类型: 温度过高", "阈值: 8.00", "当前值: 9.25",
          "开始时间: 2025-03-07 08:05:09", "持续时间: 1h2m3s", "确认人: 张三", "备注: 已开门通风"}},
        {downtime, "⚠️ 监控中断", {"监控中断: 2025-03-07 02:00:00 至 2025-03-07 03:30:00", "持续时间: 1h30m0s"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(eventTitle(c.event), c.title);
        EXPECT_EQ(eventLines(c.event), c.lines);
    }
}

TEST(DingTalkSigning, JoinsTheSignatureToTheQuery) {
    const NotifyEvent event = temperatureAlarm();
    WallTime now{std::chrono::milliseconds(1741305909123)};
    struct Case {
        std::string url, joined;
    } cases[] = {
        {"https://oapi.dingtalk.com/robot/send?access_token=abc",
         "https://oapi.dingtalk.com/robot/send?access_token=abc&timestamp=1741305909123&sign="},
        {"https://dingtalk.example.org/robot/send", "https://dingtalk.example.org/robot/send?timestamp=1741305909123&sign="},
    };
    for (auto& c : cases) {
        std::string url = channelRequest(channelOf("dingtalk", c.url, "secret"), {&event, 1}, now).post.url;
        EXPECT_EQ(url.substr(0, c.joined.size()), c.joined);
        EXPECT_EQ(url.find_first_of("+/=", c.joined.size()), std::string::npos) << url;
    }
}

TEST(RedactedUrl, ShowsTheOriginOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=SECRET", "https://qyapi.weixin.qq.com/…"},
        {"https://open.feishu.cn/open-apis/bot/v2/hook/0a1b-TOKEN", "https://open.feishu.cn/…"},
        {"https://oapi.dingtalk.com/robot/send?access_token=TOKEN", "https://oapi.dingtalk.com/…"},
        {"http://user:pass@hooks.example.org:8443/in/TOKEN", "http://hooks.example.org:8443/…"},
        {"http://user:pass@hooks.example.org", "http://hooks.example.org"},
        {"http://10.0.0.9:8080", "http://10.0.0.9:8080"},
        {"https://example.org?token=SECRET", "https://example.org/…"},
        {"https://example.org#SECRET", "https://example.org/…"},
        {"http://[::1]:9000/hook/TOKEN", "http://[::1]:9000/…"},
        // A password with a slash in it: its tail is no host, so nothing is shown.
        {"https://user:pa/ss@host.example.org/TOKEN", "https://…"},
        {"hooks.example.org/TOKEN", "hooks.example.org/…"},
    };
    for (auto& [url, shown] : cases) EXPECT_EQ(redactedUrl(url), shown) << url;
}

TEST_F(Channels, PostReportsWhatBecameOfTheRequest) {
    HttpPost request{robot.url("webhook", "t"), {}, R"({"event":"alarm"})"};

    // Without headers it still says JSON, as the receiver checks.
    auto taken = post(request, PostOptions{});
    ASSERT_TRUE(taken) << taken.error().message;
    EXPECT_EQ(taken->status, 200);
    EXPECT_EQ(robot.requests().back()["problem"], "");

    robot.control({{"answer", "huge"}});
    auto huge = post(request, PostOptions{});
    ASSERT_TRUE(huge) << huge.error().message;
    EXPECT_EQ(huge->status, 200);
    EXPECT_EQ(huge->body.size(), 64u * 1024);

    HttpPost nowhere{"http://127.0.0.1:" + std::to_string(freePort()) + "/hook/t", {}, "{}"};
    auto down = post(nowhere, PostOptions{});
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().kind, ErrorKind::Connection) << down.error().message;

    robot.control({{"answer", "silent"}});
    auto start = std::chrono::steady_clock::now();
    auto silent = post(request, PostOptions{.exchangeTimeout = 300ms});
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().kind, ErrorKind::Timeout) << silent.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

    std::stop_source stopping;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(300ms);
        stopping.request_stop();
    });
    start = std::chrono::steady_clock::now();
    auto stopped = post(request, PostOptions{.exchangeTimeout = 60s}, stopping.get_token());
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message, "broken off: the program is stopping");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

}  // namespace
