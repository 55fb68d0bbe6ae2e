// The event kinds and alarm types at the program's edges: the outbox JSON, which is
// also the webhook body, read back and written again byte for byte, its refusals,
// and config.json's events lists, which keep their text and take their kinds.
#include "core/config.h"
#include "core/json_out.h"
#include "core/notify_event.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

using namespace sensor;

namespace {

TEST(EventJson, StoredEventsReadBackAndWriteTheSameBytes) {
    Zone zone("Asia/Shanghai");
    const std::string payloads[] = {
        R"({"event":"alarm","alarm_id":42,"sensor_key":"10.0.0.5:3","sensor_name":"冷库一号","gateway":"一号网关",)"
        R"("alarm_type":"temperature_high","alarm_name":"温度过高","limit":8,"value":9.25,)"
        R"("start_time":"2025-03-07 08:05:09","duration":3723,"time":"2025-03-07 09:07:12"})",
        R"({"event":"end","sensor_key":"serial:/dev/ttyUSB0:2","alarm_type":"offline","alarm_name":"连接中断",)"
        R"("limit":10,"value":0,"start_time":"2025-03-07 08:00:00","end_time":"2025-03-07 08:10:00",)"
        R"("duration":600,"time":"2025-03-07 08:10:00"})",
        R"({"event":"reminder","sensor_key":"k","alarm_type":"humidity_low","alarm_name":"湿度过低","limit":20,)"
        R"("value":15.5,"start_time":"2025-03-07 08:00:00","duration":600,"time":"2025-03-07 08:10:00"})",
        R"({"event":"ack","sensor_key":"k","alarm_type":"temperature_low","alarm_name":"温度过低","limit":-5,)"
        R"("value":-7,"start_time":"2025-03-07 08:00:00","duration":90,"ack_user":"张三","ack_note":"在处理",)"
        R"("time":"2025-03-07 08:01:30"})",
        R"({"event":"downtime","limit":0,"value":0,"start_time":"2025-03-07 02:00:00",)"
        R"("end_time":"2025-03-07 03:30:00","duration":5400,"time":"2025-03-07 03:30:00"})",
    };
    for (const std::string& payload : payloads) {
        auto event = parseEventJson(payload);
        ASSERT_TRUE(event) << event.error().message;
        EXPECT_EQ(eventJson(*event), payload);
    }
    auto event = parseEventJson(payloads[0]);
    EXPECT_EQ(event->kind, EventKind::Alarm);
    EXPECT_EQ(event->alarmType, AlarmType::TemperatureHigh);
    EXPECT_EQ(event->start, localTime(2025, 3, 7, 8, 5, 9));
    EXPECT_NE(eventJson(*event, isoTimeText).find(R"("start_time":"2025-03-07T08:05:09+08:00")"), std::string::npos);
}

TEST(EventJson, TimesAreWrittenToTheSecondAndNothingElseIsGuessed) {
    NotifyEvent e;
    e.kind = EventKind::Downtime;
    e.time = localTime(2025, 3, 7, 9, 7, 12) + std::chrono::milliseconds(999);
    EXPECT_EQ(eventJson(e), R"({"event":"downtime","limit":0,"value":0,"duration":0,"time":"2025-03-07 09:07:12"})");

    for (const char* refused : {R"({"event":"alarms"})", R"({"event":"alarm","alarm_type":"temperature"})",
                                R"({"event":"alarm","time":"2025-03-07T09:07:12"})", R"({"event":3})"})
        EXPECT_FALSE(parseEventJson(refused)) << refused;
}

TEST(EventsSetting, KeepsItsTextAndTakesTheKindsItNames) {
    auto config = decodeConfig(R"({"email":{"events":["ack","Downtime","nonsense","downtime"]},
                                   "notify":[{"type":"webhook"},{"type":"wecom","events":[]}]})");
    ASSERT_TRUE(config) << config.error().message;
    const auto& mailed = config->Email.Events;
    ASSERT_TRUE(mailed);
    EXPECT_EQ(mailed->kinds, (std::vector<EventKind>{EventKind::Ack, EventKind::Downtime}));
    EXPECT_TRUE(encodeConfig(*config).find(R"("events": [
      "ack",
      "Downtime",
      "nonsense",
      "downtime"
    ])") != std::string::npos)
        << encodeConfig(*config);

    struct Case {
        const std::optional<EventKindList>& events;
        EventKind kind;
        bool byDefault, takes;
    } cases[] = {
        {mailed, EventKind::Ack, false, true},
        {mailed, EventKind::Alarm, true, false},
        {(*config->Notify)[0].Events, EventKind::End, true, true},
        {(*config->Notify)[0].Events, EventKind::Reminder, false, false},
        {(*config->Notify)[1].Events, EventKind::Alarm, true, false},
    };
    for (const Case& c : cases) EXPECT_EQ(takesEvent(c.events, c.kind, c.byDefault), c.takes) << wireName(c.kind);

    EXPECT_FALSE(decodeConfig(R"({"email":{"events":"alarm"}})"));
    EXPECT_FALSE(decodeConfig(R"({"email":{"events":[1]}})"));
}

}  // namespace
