// The threshold and connection-loss alarms driven through their state tables with a
// fake clock, as the collection cycle calls them, against a real alarm_log table.
// No mail server is configured here, so every mail step's mail is skipped
// (mail_sent stays 0), with a log line.

#include "alarm_fixture.h"

#include "alarms/alarms.h"

#include <functional>

using namespace sensor;

namespace {

// Every case runs against this one sensor key; K is its log prefix, the key in brackets followed
// by a space.
const std::string key = "10.0.0.5:1";
#define K "[10.0.0.5:1] "
// Logged once for each mail the sender skips; LogAndRows removes every copy and checks the count
// against the expected rows.
const char* const skipped = "邮件配置为空，跳过发送";

// One collection cycle's view of the sensor.
struct Step {
    double at;  // seconds after 08:00:00
    // false means the sensor did not reply: the step runs only the offline check, with no online
    // instant.
    bool answered = true;
    // The default reading of 25 and 50 lies inside the limits of most cases, so a step that sets
    // only one value leaves the other alarms quiet.
    double temp = 25;
    double humi = 50;
    // Applied to run's own copy of the sensor, so the change also holds for every later step.
    std::function<void(SensorConfig&)> change = nullptr;  // settings changed through the API before it
    // Rebuilds engine, mailer and sender through makeEngine; the store and the rows already
    // written stay.
    bool restart = false;                                 // the in-memory alarm state is lost before it
};

// log is the expected test-thread log once every skipped-mail line is removed; rows are in
// alarm_log id order.
struct AlarmCase {
    std::string name;
    SensorConfig sensor;
    std::vector<Step> steps;
    std::vector<std::string> log;
    std::vector<AlarmRow> rows;
};

// Lets gtest print the case by its name in failure output.
void PrintTo(const AlarmCase& c, std::ostream* os) { *os << c.name; }

// duration is the seconds an excursion lasts before its mail: with 60, the reading at 59.9 sends
// nothing and the one at 60 sends the mail.
SensorConfig thresholds(double tempHigh, double tempLow, double humiHigh, double humiLow, long duration) {
    return SensorConfig{.SlaveID = 1,
                        .Name = "机房",
                        .Alarms = {.TempHigh = tempHigh,
                                   .TempLow = tempLow,
                                   .HumiHigh = humiHigh,
                                   .HumiLow = humiLow,
                                   .AlarmDuration = duration}};
}

SensorConfig withBands(SensorConfig sensor, double temperature, double humidity) {
    sensor.Alarms.TempDeadband = temperature;
    sensor.Alarms.HumiDeadband = humidity;
    return sensor;
}

// Only the offline timeout is set; the threshold limits stay 0, which switches those alarms off,
// as ZeroLimitsSwitchTheAlarmsOff shows.
SensorConfig offline(long timeoutMinutes) {
    return SensorConfig{.SlaveID = 1, .Name = "机房", .Alarms = {.OfflineTimeout = timeoutMinutes}};
}

// mailSent is always 0 since no mail server is configured; end and duration default to a row that
// is still open.
AlarmRow row(const std::string& type, double threshold, double value, const std::string& start,
             std::optional<std::string> end = std::nullopt, long long duration = 0) {
    return AlarmRow{key, type, threshold, value, start, std::move(end), duration, 0};
}

class AlarmStateTest : public AlarmFixture, public ::testing::WithParamInterface<AlarmCase> {
protected:
    // Calls the checks the way the collection cycle does for one sensor.
    void run(SensorConfig sensor, const std::vector<Step>& steps) {
        // Within a step the order is restart, settings change, clock move, then the checks.
        for (auto& s : steps) {
            if (s.restart) makeEngine();
            if (s.change) s.change(sensor);
            setTime(s.at);
            if (s.answered) {
                // An answered step runs the threshold check before the offline check, which
                // AnswerOutOfRangeRunsTheThresholdCheckFirst relies on for its log order.
                checkAlarm(key, s.temp, s.humi, sensor);
                // Passing a present online instant marks the sensor as answered for the offline
                // check.
                checkOfflineAlarm(key, Instant{}, sensor);
            } else {
                checkOfflineAlarm(key, std::nullopt, sensor);
            }
        }
    }
};

TEST_P(AlarmStateTest, LogAndRows) {
    const AlarmCase& c = GetParam();
    run(c.sensor, c.steps);
    // Only the test thread's lines are compared; lines from the sender thread land in the mail
    // log.
    std::vector<std::string> log = takeLog();
    // One mail for every row written, which has nowhere to go.
    EXPECT_EQ(std::erase(log, skipped), c.rows.size());
    EXPECT_EQ(log, c.log);
    // rows() commits the store's queue before reading, so rows written by the last step are
    // included.
    EXPECT_EQ(rows(), c.rows);
}

// In the first case the mail goes out at 60 s, and the row takes that reading's 32.5 as its value;
// the reading of 30 at 80.7 equals the limit and ends the episode, giving end 08:01:20 and
// duration 80 with the 0.7 dropped. A row appears only once a mail step has run, so excursions
// that recover earlier leave none.
const AlarmCase thresholdCases[] = {
    {"MailAfterDurationThenRecoveryAtLimit",
     thresholds(30, 10, 80, 20, 60),
     {{.at = 0, .temp = 31}, {.at = 10, .temp = 31.5}, {.at = 59.9, .temp = 32}, {.at = 60, .temp = 32.5},
      {.at = 70, .temp = 33}, {.at = 80.7, .temp = 30}},
     {K "temperature_high 超限开始: 31.00", K "temperature_high 报警邮件已发送", K "temperature_high 恢复正常"},
     {row("temperature_high", 30, 32.5, "2025-03-07 08:00:00", "2025-03-07 08:01:20", 80)}},
    {"ShortExcursionLeavesNoRow",
     thresholds(30, 10, 80, 20, 60),
     {{.at = 0, .temp = 31}, {.at = 10, .temp = 25}, {.at = 20, .temp = 25}},
     {K "temperature_high 超限开始: 31.00", K "temperature_high 恢复正常"},
     {}},
    {"DurationZeroMailsOnSecondReading",
     thresholds(30, 10, 80, 20, 0),
     {{.at = 0, .temp = 31}, {.at = 10, .temp = 31.25}, {.at = 20, .temp = 40}},
     {K "temperature_high 超限开始: 31.00", K "temperature_high 报警邮件已发送"},
     {row("temperature_high", 30, 31.25, "2025-03-07 08:00:00")}},
    {"NegativeDurationMailsOnSecondReadingAtTheSameInstant",
     thresholds(30, 10, 80, 20, -5),
     {{.at = 0, .temp = 31}, {.at = 0, .temp = 32}},
     {K "temperature_high 超限开始: 31.00", K "temperature_high 报警邮件已发送"},
     {row("temperature_high", 30, 32, "2025-03-07 08:00:00")}},
    {"ValuesEqualToTheLimitsAreInRange",
     thresholds(30, 10, 80, 20, 0),
     {{.at = 0, .temp = 30, .humi = 80}, {.at = 10, .temp = 10, .humi = 20}, {.at = 20, .temp = 30, .humi = 20}},
     {},
     {}},
    {"ZeroLimitsSwitchTheAlarmsOff",
     thresholds(0, 0, 0, 0, 0),
     {{.at = 0, .temp = 100, .humi = 100}, {.at = 10, .temp = -40, .humi = -1}, {.at = 20, .temp = 100}},
     {},
     {}},
    {"NegativeHumidityLimitsSwitchTheirAlarmsOff",
     thresholds(0, 0, -1, -5, 0),
     {{.at = 0, .humi = -20}, {.at = 10, .humi = 5}, {.at = 20, .humi = -20}},
     {},
     {}},
    {"FreezerLimitsBelowZero",
     thresholds(-15, -25, 0, 0, 0),
     {{.at = 0, .temp = -18}, {.at = 10, .temp = -14.5}, {.at = 20, .temp = -14}, {.at = 30, .temp = -15},
      {.at = 40, .temp = -25.5}, {.at = 50, .temp = -26}, {.at = 60, .temp = -25}},
     {K "temperature_high 超限开始: -14.50", K "temperature_high 报警邮件已发送", K "temperature_high 恢复正常",
      K "temperature_low 超限开始: -25.50", K "temperature_low 报警邮件已发送", K "temperature_low 恢复正常"},
     {row("temperature_high", -15, -14, "2025-03-07 08:00:10", "2025-03-07 08:00:30", 20),
      row("temperature_low", -25, -26, "2025-03-07 08:00:40", "2025-03-07 08:01:00", 20)}},
    {"NegativeLimitSwitchedToZeroMidExcursionLeavesItOpen",
     thresholds(-15, 0, 0, 0, 0),
     {{.at = 0, .temp = -10},
      {.at = 10, .temp = -10},
      {.at = 20, .temp = -20, .change = [](SensorConfig& s) { s.Alarms.TempHigh = 0; }},
      {.at = 30, .temp = -20, .change = [](SensorConfig& s) { s.Alarms.TempHigh = -15; }}},
     {K "temperature_high 超限开始: -10.00", K "temperature_high 报警邮件已发送", K "temperature_high 恢复正常"},
     {row("temperature_high", -15, -10, "2025-03-07 08:00:00", "2025-03-07 08:00:30", 30)}},
    {"LowLimitsAndTwoDecimals",
     thresholds(0, 10, 0, 20, 0),
     {{.at = 0, .temp = 9.995, .humi = 19.5}, {.at = 10, .temp = 9, .humi = 15}, {.at = 20, .temp = 10, .humi = 20}},
     {K "temperature_low 超限开始: 9.99", K "humidity_low 超限开始: 19.50", K "temperature_low 报警邮件已发送",
      K "humidity_low 报警邮件已发送", K "temperature_low 恢复正常", K "humidity_low 恢复正常"},
     {row("temperature_low", 10, 9, "2025-03-07 08:00:00", "2025-03-07 08:00:20", 20),
      row("humidity_low", 20, 15, "2025-03-07 08:00:00", "2025-03-07 08:00:20", 20)}},
    {"FourAlarmsRunInOrderAndIndependently",
     thresholds(20, 25, 40, 60, 0),
     {{.at = 0, .temp = 22, .humi = 50}, {.at = 10, .temp = 22, .humi = 50}, {.at = 20, .temp = 24, .humi = 30}},
     {K "temperature_high 超限开始: 22.00", K "temperature_low 超限开始: 22.00", K "humidity_high 超限开始: 50.00",
      K "humidity_low 超限开始: 50.00", K "temperature_high 报警邮件已发送", K "temperature_low 报警邮件已发送", K "humidity_high 报警邮件已发送", K "humidity_low 报警邮件已发送", K "humidity_high 恢复正常"},
     {row("temperature_high", 20, 22, "2025-03-07 08:00:00"), row("temperature_low", 25, 22, "2025-03-07 08:00:00"),
      row("humidity_high", 40, 50, "2025-03-07 08:00:00", "2025-03-07 08:00:20", 20),
      row("humidity_low", 60, 50, "2025-03-07 08:00:00")}},
    {"UnreachableGapCountsTowardsTheDuration",
     thresholds(30, 10, 80, 20, 60),
     {{.at = 0, .temp = 31}, {.at = 10, .answered = false}, {.at = 50, .answered = false}, {.at = 100, .temp = 31}},
     {K "temperature_high 超限开始: 31.00", K "temperature_high 报警邮件已发送"},
     {row("temperature_high", 30, 31, "2025-03-07 08:00:00")}},
    {"LimitSwitchedOffMidExcursionLeavesItOpen",
     thresholds(30, 10, 80, 20, 0),
     {{.at = 0, .temp = 31},
      {.at = 10, .temp = 31},
      {.at = 20, .temp = 20, .change = [](SensorConfig& s) { s.Alarms.TempHigh = 0; }},
      {.at = 30, .temp = 35},
      {.at = 40, .temp = 20, .change = [](SensorConfig& s) { s.Alarms.TempHigh = 30; }}},
     {K "temperature_high 超限开始: 31.00", K "temperature_high 报警邮件已发送", K "temperature_high 恢复正常"},
     {row("temperature_high", 30, 31, "2025-03-07 08:00:00", "2025-03-07 08:00:40", 40)}},
    {"NewLimitEndsTheExcursionAtTheNextReading",
     thresholds(30, 10, 80, 20, 60),
     {{.at = 0, .temp = 31}, {.at = 10, .temp = 31, .change = [](SensorConfig& s) { s.Alarms.TempHigh = 35; }}},
     {K "temperature_high 超限开始: 31.00", K "temperature_high 恢复正常"},
     {}},
    {"NextExcursionAfterRecoveryMailsAgain",
     thresholds(30, 10, 80, 20, 0),
     {{.at = 0, .temp = 31}, {.at = 10, .temp = 32}, {.at = 20, .temp = 25}, {.at = 30, .temp = 33},
      {.at = 40, .temp = 34}},
     {K "temperature_high 超限开始: 31.00", K "temperature_high 报警邮件已发送", K "temperature_high 恢复正常",
      K "temperature_high 超限开始: 33.00", K "temperature_high 报警邮件已发送"},
     {row("temperature_high", 30, 32, "2025-03-07 08:00:00", "2025-03-07 08:00:20", 20),
      row("temperature_high", 30, 34, "2025-03-07 08:00:30")}},
    // With a dead band of 0.5 a value hovering at the upper limit of 30 keeps one
    // episode: it ends only at 29.5 or below. Below the limit no episode starts.
    {"DeadBandKeepsOneEpisodeWhileTheValueHovers",
     withBands(thresholds(30, 10, 80, 20, 0), 0.5, 0),
     {{.at = 0, .temp = 29.8}, {.at = 10, .temp = 30.1}, {.at = 20, .temp = 30.1}, {.at = 30, .temp = 29.9},
      {.at = 40, .temp = 30.1}, {.at = 50, .temp = 29.6}, {.at = 60, .temp = 29.5}},
     {K "temperature_high 超限开始: 30.10", K "temperature_high 报警邮件已发送", K "temperature_high 恢复正常"},
     {row("temperature_high", 30, 30.1, "2025-03-07 08:00:10", "2025-03-07 08:01:00", 50)}},
    {"DeadBandOfALowerLimitAndOfHumidity",
     withBands(thresholds(30, 10, 80, 20, 0), 1, 5),
     {{.at = 0, .temp = 9.9, .humi = 81}, {.at = 10, .temp = 9.9, .humi = 81}, {.at = 20, .temp = 10.9, .humi = 76},
      {.at = 30, .temp = 11, .humi = 75}},
     {K "temperature_low 超限开始: 9.90", K "humidity_high 超限开始: 81.00", K "temperature_low 报警邮件已发送",
      K "humidity_high 报警邮件已发送", K "temperature_low 恢复正常", K "humidity_high 恢复正常"},
     {row("temperature_low", 10, 9.9, "2025-03-07 08:00:00", "2025-03-07 08:00:30", 30),
      row("humidity_high", 80, 81, "2025-03-07 08:00:00", "2025-03-07 08:00:30", 30)}},
    // The in-memory state is lost while the row stays open (the store closes such a
    // row when it opens, see the store's tests): the next episode closes its own row only.
    {"AnEpisodeAfterARestartClosesOnlyItsOwnRow",
     thresholds(30, 10, 80, 20, 0),
     {{.at = 0, .temp = 31}, {.at = 10, .temp = 31}, {.at = 20, .temp = 31, .restart = true}, {.at = 30, .temp = 32},
      {.at = 45, .temp = 25}},
     {K "temperature_high 超限开始: 31.00", K "temperature_high 报警邮件已发送",
      K "temperature_high 超限开始: 31.00", K "temperature_high 报警邮件已发送", K "temperature_high 恢复正常"},
     {row("temperature_high", 30, 31, "2025-03-07 08:00:00"),
      row("temperature_high", 30, 32, "2025-03-07 08:00:20", "2025-03-07 08:00:45", 25)}},
    {"AShortExcursionAfterARestartClosesNoRow",
     thresholds(30, 10, 80, 20, 0),
     {{.at = 0, .temp = 31}, {.at = 10, .temp = 31}, {.at = 20, .temp = 31, .restart = true}, {.at = 25, .temp = 25}},
     {K "temperature_high 超限开始: 31.00", K "temperature_high 报警邮件已发送",
      K "temperature_high 超限开始: 31.00", K "temperature_high 恢复正常"},
     {row("temperature_high", 30, 31, "2025-03-07 08:00:00")}},
};
// The case name becomes the test name's suffix.
INSTANTIATE_TEST_SUITE_P(Threshold, AlarmStateTest, ::testing::ValuesIn(thresholdCases),
                         [](const auto& info) { return info.param.name; });

// The offline timeout is in minutes: with 5, the failure at 299.9 s sends nothing and the one at
// 300 s mails. The row stores 5 as its threshold and 0 as its value, and the answer at 330.9 s
// closes it at 08:05:30 with duration 330. A timeout of 0 or below logs nothing even after an hour
// of silence.
const AlarmCase offlineCases[] = {
    {"TimeoutZeroIgnoresSilence",
     offline(0),
     {{.at = 0, .answered = false}, {.at = 3600, .answered = false}, {.at = 3610}},
     {},
     {}},
    {"NegativeTimeoutIgnoresSilence",
     offline(-1),
     {{.at = 0, .answered = false}, {.at = 3600, .answered = false}, {.at = 3610}},
     {},
     {}},
    {"SingleFailureThenAnswer",
     offline(5),
     {{.at = 0}, {.at = 10, .answered = false}, {.at = 20}, {.at = 30}},
     {K "连接中断开始", K "连接恢复正常"},
     {}},
    {"MailAtFirstFailureAfterTimeoutThenRecovery",
     offline(5),
     {{.at = 0, .answered = false}, {.at = 10, .answered = false}, {.at = 299.9, .answered = false},
      {.at = 300, .answered = false}, {.at = 310, .answered = false}, {.at = 330.9}},
     {K "连接中断开始", K "离线告警邮件已发送（超时 5 分钟）", K "连接恢复正常"},
     {row("offline", 5, 0, "2025-03-07 08:00:00", "2025-03-07 08:05:30", 330)}},
    {"TimeoutSwitchedOffMidEpisodeLeavesItOpen",
     offline(5),
     {{.at = 0, .answered = false},
      {.at = 300, .answered = false},
      {.at = 310, .change = [](SensorConfig& s) { s.Alarms.OfflineTimeout = 0; }},
      {.at = 320},
      {.at = 400, .change = [](SensorConfig& s) { s.Alarms.OfflineTimeout = 5; }}},
     {K "连接中断开始", K "离线告警邮件已发送（超时 5 分钟）", K "连接恢复正常"},
     {row("offline", 5, 0, "2025-03-07 08:00:00", "2025-03-07 08:06:40", 400)}},
    {"NewTimeoutAlreadyPassedMailsAtOnce",
     offline(10),
     {{.at = 0, .answered = false},
      {.at = 60, .answered = false},
      {.at = 120, .answered = false, .change = [](SensorConfig& s) { s.Alarms.OfflineTimeout = 0; }},
      {.at = 180, .answered = false, .change = [](SensorConfig& s) { s.Alarms.OfflineTimeout = 1; }}},
     {K "连接中断开始", K "离线告警邮件已发送（超时 1 分钟）"},
     {row("offline", 1, 0, "2025-03-07 08:00:00")}},
    {"AShortSilenceAfterARestartClosesNoRow",
     offline(5),
     {{.at = 0, .answered = false}, {.at = 300, .answered = false}, {.at = 310, .restart = true},
      {.at = 320, .answered = false}, {.at = 335}},
     {K "连接中断开始", K "离线告警邮件已发送（超时 5 分钟）", K "连接中断开始", K "连接恢复正常"},
     {row("offline", 5, 0, "2025-03-07 08:00:00")}},
    {"AnswerOutOfRangeRunsTheThresholdCheckFirst",
     SensorConfig{.SlaveID = 1,
                  .Name = "机房",
                  .Alarms = {.TempHigh = 30, .AlarmDuration = 60, .OfflineTimeout = 5}},
     {{.at = 0, .answered = false}, {.at = 10, .temp = 31}},
     {K "连接中断开始", K "temperature_high 超限开始: 31.00", K "连接恢复正常"},
     {}},
};
// Offline cases run through the same LogAndRows test under the Offline prefix.
INSTANTIATE_TEST_SUITE_P(Offline, AlarmStateTest, ::testing::ValuesIn(offlineCases),
                         [](const auto& info) { return info.param.name; });

class AlarmRecordTest : public AlarmFixture {};

// A failure with the offline alarm switched off creates no per-sensor state, and a timeout of 1
// minute does.
TEST_F(AlarmRecordTest, SwitchedOffOfflineAlarmCreatesNoState) {
    checkOfflineAlarm(key, std::nullopt, offline(0));
    EXPECT_FALSE(engine->stateOf(key));
    checkOfflineAlarm(key, std::nullopt, offline(1));
    EXPECT_TRUE(engine->stateOf(key));
}

// One AlarmState per sensor key holds both alarm kinds: the offline start at base and the
// high-temperature start 10 s later; the second key gets its own state.
TEST_F(AlarmRecordTest, BothKindsShareOneRecordPerSensor) {
    SensorConfig sensor{.SlaveID = 1, .Name = "机房", .Alarms = {.TempHigh = 30, .OfflineTimeout = 5}};
    setTime(0);
    checkOfflineAlarm(key, std::nullopt, sensor);
    setTime(10);
    checkAlarm(key, 31, 50, sensor);
    checkAlarm("10.0.0.5:2", 31, 50, sensor);
    ASSERT_TRUE(engine->stateOf("10.0.0.5:2"));
    const AlarmState s = engine->stateOf(key).value();
    ASSERT_TRUE(s[AlarmType::Offline].start && s[AlarmType::TemperatureHigh].start);
    EXPECT_EQ(s[AlarmType::Offline].start->mono, base.mono);
    EXPECT_EQ(s[AlarmType::TemperatureHigh].start->mono - base.mono, std::chrono::seconds(10));
}

// start_time and end_time are stored as SQL text and duration as an integer; the commit makes the
// closed row visible to the separate connection.
TEST_F(AlarmRecordTest, TimesAreStoredAsText) {
    SensorConfig sensor = thresholds(30, 0, 0, 0, 0);
    setTime(0);
    checkAlarm(key, 31, 50, sensor);
    setTime(1);
    checkAlarm(key, 31, 50, sensor);
    setTime(2);
    checkAlarm(key, 25, 50, sensor);
    store->readings().commit();
    EXPECT_EQ(queryColumn(dir.file("data.db"),
                          "SELECT typeof(start_time) || ' ' || typeof(end_time) || ' ' || typeof(duration) FROM alarm_log"),
              std::vector<std::string>{"text text integer"});
}

// With alarm_log dropped every store statement fails, yet start, mail, recovery and reconnection
// are all logged and both in-memory starts are cleared. Here the log is not filtered, so each
// skipped-mail line, which has no key prefix, follows its mail line; the offline mail comes at 80
// s, 60 s after the silence began at 20 s.
TEST_F(AlarmRecordTest, FailedStatementsDoNotHoldTheAlarmBack) {
    runSql(dir.file("data.db"), "DROP TABLE alarm_log");
    SensorConfig sensor = thresholds(30, 0, 0, 0, 0);
    sensor.Alarms.OfflineTimeout = 1;
    setTime(0);
    checkAlarm(key, 31, 50, sensor);
    setTime(10);
    checkAlarm(key, 31, 50, sensor);
    setTime(20);
    checkOfflineAlarm(key, std::nullopt, sensor);
    setTime(80);
    checkOfflineAlarm(key, std::nullopt, sensor);
    setTime(90);
    checkAlarm(key, 25, 50, sensor);
    checkOfflineAlarm(key, Instant{}, sensor);
    EXPECT_EQ(takeLog(), (std::vector<std::string>{K "temperature_high 超限开始: 31.00", K "temperature_high 报警邮件已发送",
                                                   skipped, K "连接中断开始", K "离线告警邮件已发送（超时 1 分钟）",
                                                   skipped, K "temperature_high 恢复正常", K "连接恢复正常"}));
    const AlarmState s = engine->stateOf(key).value();
    EXPECT_FALSE(s[AlarmType::TemperatureHigh].start);
    EXPECT_FALSE(s[AlarmType::Offline].start);
}

}  // namespace
