// What people and the start-up do to the alarms, against a real alarm_log, outbox
// and audit trail, with a fake clock: an acknowledgement (its log line, audit row
// and "ack" event, whose duration runs to the acknowledgement while the alarm is
// open), a silence (stored, audited, held back in memory only once stored), the
// notice of a gap in monitoring at start, and the online and raised states that the
// uplink and /metrics read.

#include "alarm_fixture.h"

using namespace sensor;

namespace {

// Every alarm in this file belongs to this one sensor key, which the log lines show in square
// brackets and the audit rows as their target.
const std::string key = "10.0.0.5:1";

class ActionsTest : public AlarmFixture {
protected:
    // A temperature reading at this many seconds after 08:00.
    void readingAt(double seconds, double temp) {
        setTime(seconds);
        // Humidity is fixed at 50, so only the temperature limit can be crossed.
        checkAlarm(key, temp, 50, sensor);
    }
    long long alarmId() {
        // Commits the store's pending writes first so the separate query on data.db sees them;
        // payloads and trail do the same. The newest alarm_log row is the one just opened.
        store->readings().commit();
        return std::stoll(queryColumn(dir.file("data.db"), "SELECT max(id) FROM alarm_log").at(0));
    }
    // The outbox's events as stored, oldest first.
    std::vector<std::string> payloads() {
        store->readings().commit();
        return queryColumn(dir.file("data.db"), "SELECT payload FROM notify_event ORDER BY id");
    }
    // The audit trail as "actor action target detail", oldest first.
    std::vector<std::string> trail() {
        store->readings().commit();
        return queryColumn(dir.file("data.db"),
                           "SELECT actor || ' ' || action || ' ' || target || ' ' || detail FROM audit_log ORDER BY id");
    }
    void storeReadingAt(const std::string& time) {
        runSql(dir.file("data.db"), "INSERT INTO sensor_data(sensor_key, timestamp, temperature, humidity) VALUES('" +
                                        key + "', '" + time + "', 21.5, 40)");
    }

    // An upper limit of 8 with no hold-off duration: the first reading above it starts an episode
    // and the next one raises it.
    SensorConfig sensor{.SlaveID = 1, .Name = "冷库", .Alarms = {.TempHigh = 8, .AlarmDuration = 0}};
};

struct AckCase {
    std::string name;
    bool ended;  // the alarm ended before the acknowledgement
    std::string payload;
};

// Lets gtest print a case by its name.
void PrintTo(const AckCase& c, std::ostream* os) { *os << c.name; }

class AcknowledgeTest : public ActionsTest, public ::testing::WithParamInterface<AckCase> {};

TEST_P(AcknowledgeTest, StoresLogsAuditsAndNotifies) {
    readingAt(0, 9);
    readingAt(1, 9.5);  // the mail step
    if (GetParam().ended) readingAt(2, 5);
    const long long id = alarmId();
    const size_t eventsBefore = payloads().size();
    // Clears the log written so far, so only the acknowledgement's line is compared.
    takeLog();
    // 90 s after 08:00, the time stamped on the acknowledgement, its row and its event.
    setTime(90);
    // acknowledge returns an empty status on success.
    ASSERT_FALSE(engine->acknowledge(id, "张三", "在处理"));
    EXPECT_EQ(takeLog(), std::vector<std::string>{"[10.0.0.5:1] temperature_high 报警已确认: 张三 在处理"});
    EXPECT_EQ(trail(), std::vector<std::string>{
                           R"(张三 alarm-ack 10.0.0.5:1 {"alarm_id":")" + std::to_string(id) +
                           R"(","alarm_type":"temperature_high","note":"在处理"})"});
    const auto events = payloads();
    ASSERT_EQ(events.size(), eventsBefore + 1);
    EXPECT_EQ(events.back(), GetParam().payload);
    EXPECT_EQ(queryColumn(dir.file("data.db"), "SELECT alarm_id FROM notify_event ORDER BY id DESC LIMIT 1"),
              std::vector<std::string>{std::to_string(id)});
    EXPECT_EQ(queryColumn(dir.file("data.db"), "SELECT ack_user || ' ' || ack_time || ' ' || note FROM alarm_ack"),
              std::vector<std::string>{"张三 2025-03-07 08:01:30 在处理"});
}

// An open alarm's duration runs from its start to the acknowledgement, 08:00:00 to 08:01:30 = 90
// s; an ended one keeps start to end, 2 s, and gains an end_time. The value in both is 9.5, the
// reading at the mail step rather than the first 9.
const AckCase ackCases[] = {
    {"OpenAlarmLastsUntilTheAcknowledgement", false,
     R"({"event":"ack","sensor_key":"10.0.0.5:1","alarm_type":"temperature_high","alarm_name":"温度过高","limit":8,)"
     R"("value":9.5,"start_time":"2025-03-07 08:00:00","duration":90,"ack_user":"张三","ack_note":"在处理",)"
     R"("time":"2025-03-07 08:01:30"})"},
    {"EndedAlarmKeepsItsOwnDuration", true,
     R"({"event":"ack","sensor_key":"10.0.0.5:1","alarm_type":"temperature_high","alarm_name":"温度过高","limit":8,)"
     R"("value":9.5,"start_time":"2025-03-07 08:00:00","end_time":"2025-03-07 08:00:02","duration":2,)"
     R"("ack_user":"张三","ack_note":"在处理","time":"2025-03-07 08:01:30"})"},
};
INSTANTIATE_TEST_SUITE_P(Alarms, AcknowledgeTest, ::testing::ValuesIn(ackCases),
                         [](const auto& info) { return info.param.name; });

TEST_F(ActionsTest, AnUnknownAlarmIsNotFoundAndLeavesNoTrace) {
    // Id 42 matches no alarm_log row in the fresh database.
    const Status err = engine->acknowledge(42, "张三", "");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind, ErrorKind::NotFound);
    EXPECT_EQ(takeLog(), std::vector<std::string>{});
    EXPECT_EQ(trail(), std::vector<std::string>{});
    EXPECT_EQ(payloads(), std::vector<std::string>{});
}

TEST_F(ActionsTest, ASilenceIsStoredAuditedAndLoggedAndOutlivesARestart) {
    ASSERT_FALSE(engine->silence(Silence{key, "2025-03-07 08:30:00", "除霜", "admin"}));
    EXPECT_EQ(takeLog(), std::vector<std::string>{"[10.0.0.5:1] 静音至 2025-03-07 08:30:00（admin）除霜"});
    EXPECT_EQ(engine->silenceOf(key).value().note, "除霜");
    EXPECT_EQ(queryColumn(dir.file("data.db"), "SELECT sensor_key || ' ' || until || ' ' || note || ' ' || set_by "
                                               "FROM sensor_silence"),
              std::vector<std::string>{"10.0.0.5:1 2025-03-07 08:30:00 除霜 admin"});

    // The new engine does not read silences until resumeAfterGap, so right after the restart the
    // key shows none.
    makeEngine();  // a restart: the silence is read back
    EXPECT_FALSE(engine->silenceOf(key));
    engine->resumeAfterGap(std::chrono::seconds(10));
    EXPECT_EQ(engine->silenceOf(key).value().until, "2025-03-07 08:30:00");

    // An empty until ends the silence: the row is deleted and the end is logged and audited with
    // empty fields.
    ASSERT_FALSE(engine->silence(Silence{key, "", "", "admin"}));
    EXPECT_EQ(takeLog(), std::vector<std::string>{"[10.0.0.5:1] 静音已结束（admin）"});
    EXPECT_FALSE(engine->silenceOf(key));
    EXPECT_EQ(queryColumn(dir.file("data.db"), "SELECT count(*) FROM sensor_silence"), std::vector<std::string>{"0"});
    EXPECT_EQ(trail(), (std::vector<std::string>{
                           R"(admin sensor-silence 10.0.0.5:1 {"until":"2025-03-07 08:30:00","note":"除霜"})",
                           R"(admin sensor-silence 10.0.0.5:1 {"until":"","note":""})"}));
}

TEST_F(ActionsTest, ASilenceThatCannotBeStoredHoldsNothingBack) {
    // Dropping the table makes storing fail; silence returns the error, and the in-memory silence,
    // the log line and the audit row are all skipped, so memory holds no silence the database
    // lacks.
    runSql(dir.file("data.db"), "DROP TABLE sensor_silence");
    EXPECT_TRUE(engine->silence(Silence{key, "2025-03-07 08:30:00", "除霜", "admin"}));
    EXPECT_FALSE(engine->silenceOf(key));
    EXPECT_EQ(takeLog(), std::vector<std::string>{});
    EXPECT_EQ(trail(), std::vector<std::string>{});
}

struct GapCase {
    std::string name;
    std::optional<std::string> newest;  // the newest stored reading
    double now;                         // seconds after 08:00:00
    std::vector<std::string> log;
    std::vector<std::string> trail, payloads;
};

void PrintTo(const GapCase& c, std::ostream* os) { *os << c.name; }

class GapTest : public ActionsTest, public ::testing::WithParamInterface<GapCase> {};

// A collection period of 10 s: a gap of more than 30 s is one in monitoring.
TEST_P(GapTest, IsNoticedBeyondThreeCollectionPeriods) {
    const GapCase& c = GetParam();
    // No stored reading means no last-seen time, so NoReadingsYet notices nothing even an hour in.
    if (c.newest) storeReadingAt(*c.newest);
    setTime(c.now);
    engine->resumeAfterGap(std::chrono::seconds(10));
    EXPECT_EQ(takeLog(), c.log);
    EXPECT_EQ(trail(), c.trail);
    EXPECT_EQ(payloads(), c.payloads);
}

// ThreePeriodsAreNoGap sits exactly on 30 s, which is not more than three periods. In LongerIsOne,
// 7231 s = 2 h + 31 s after 08:00:00 ends at 10:00:31; the audit row has actor system and an empty
// target, hence the double space, and the event carries limit and value 0.
const GapCase gapCases[] = {
    {"NoReadingsYet", std::nullopt, 3600, {}, {}, {}},
    {"ThreePeriodsAreNoGap", "2025-03-07 08:00:00", 30, {}, {}, {}},
    {"LongerIsOne",
     "2025-03-07 08:00:00",
     7231,
     {"监控中断: 2025-03-07 08:00:00 至 2025-03-07 10:00:31，持续 2h0m31s"},
     {R"(system downtime  {"from":"2025-03-07 08:00:00","to":"2025-03-07 10:00:31","seconds":"7231"})"},
     {R"({"event":"downtime","limit":0,"value":0,"start_time":"2025-03-07 08:00:00",)"
      R"("end_time":"2025-03-07 10:00:31","duration":7231,"time":"2025-03-07 10:00:31"})"}},
};
INSTANTIATE_TEST_SUITE_P(Start, GapTest, ::testing::ValuesIn(gapCases),
                         [](const auto& info) { return info.param.name; });

TEST_F(ActionsTest, UnreadableSilencesAreLoggedAndTheGapIsStillNoticed) {
    // Without setTime the fake clock stands at 08:00:00, an hour after this reading.
    storeReadingAt("2025-03-07 07:00:00");
    runSql(dir.file("data.db"), "DROP TABLE sensor_silence");
    engine->resumeAfterGap(std::chrono::seconds(10));
    const auto log = takeLog();
    // The silence read fails first and is logged, and the gap check still runs after it.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(log[0].starts_with("读取静音设置失败: ")) << log[0];
    EXPECT_TRUE(log[1].starts_with("监控中断: 2025-03-07 07:00:00 至 2025-03-07 08:00:00")) << log[1];
}

TEST_F(ActionsTest, OnlineAndRaisedFollowTheEpisodesMailSteps) {
    // With this timeout, loss 9 s after the last reading (taken at 1 s) still counts as online,
    // while 69 s after it counts as offline.
    sensor.Alarms.OfflineTimeout = 1;
    // Before any reading there is no online state at all, not false.
    EXPECT_EQ(engine->online(key), std::nullopt);
    // raised lists all five alarm types in this fixed order, so index 0 is temperature_high and
    // index 4 is offline.
    const std::vector<std::pair<AlarmType, bool>> none{
        {AlarmType::TemperatureHigh, false}, {AlarmType::TemperatureLow, false}, {AlarmType::HumidityHigh, false},
        {AlarmType::HumidityLow, false},     {AlarmType::Offline, false}};
    EXPECT_EQ(engine->raised(key), none);

    readingAt(0, 9);  // started, not yet raised
    EXPECT_EQ(engine->online(key), true);
    EXPECT_EQ(engine->raised(key), none);
    readingAt(1, 9);
    auto raised = none;
    raised[0].second = true;
    EXPECT_EQ(engine->raised(key), raised);

    setTime(10);
    // A nullopt in place of the reading's time reports the sensor as lost this cycle.
    checkOfflineAlarm(key, std::nullopt, sensor);
    EXPECT_EQ(engine->online(key), true) << "lost, but not for the timeout yet";
    setTime(70);
    checkOfflineAlarm(key, std::nullopt, sensor);
    EXPECT_EQ(engine->online(key), false);
    raised[4].second = true;
    EXPECT_EQ(engine->raised(key), raised);
    setTime(80);
    // An Instant instead of nullopt reports a fresh reading, which brings the sensor back online.
    checkOfflineAlarm(key, Instant{}, sensor);
    EXPECT_EQ(engine->online(key), true);
}

}  // namespace
