// What the alarms hand to the notification outbox, driven with a fake clock:
// reminders until an acknowledgement, silences that hold notices back (and one
// that ends while its alarm runs), and ends only of alarms that were notified.
// No channel is configured, so each event is recorded with no delivery.

#include "alarm_fixture.h"

using namespace sensor;

namespace {

const std::string key = "10.0.0.5:1";

class NoticeTest : public AlarmFixture {
protected:
    // The events recorded so far, "kind alarm_type", oldest first.
    std::vector<std::string> events() {
        store->readings().commit();
        return queryColumn(dir.file("data.db"),
                           "SELECT kind || ' ' || json_extract(payload, '$.alarm_type') FROM notify_event ORDER BY id");
    }
    // A temperature reading at this many minutes after 08:00.
    void readingAt(double minutes, double temp) {
        setTime(minutes * 60);
        checkAlarm(key, temp, 50, sensor);
    }
    long long alarmId() {
        store->readings().commit();
        return std::stoll(queryColumn(dir.file("data.db"), "SELECT max(id) FROM alarm_log").at(0));
    }

    SensorConfig sensor{.SlaveID = 1, .Name = "冷库", .Alarms = {.TempHigh = 8, .AlarmDuration = 0}};
};

TEST_F(NoticeTest, RemindersFollowTheIntervalUntilTheAlarmIsAcknowledged) {
    engine->setRepeatMinutes(10);
    readingAt(0, 9);
    readingAt(1, 9);  // the mail step
    readingAt(10, 9);
    readingAt(11, 9);  // 10 minutes after the alarm event
    readingAt(20, 9);
    readingAt(21, 9);
    ASSERT_FALSE(engine->acknowledge(alarmId(), "admin", ""));
    readingAt(40, 9);
    readingAt(41, 5);
    EXPECT_EQ(events(), (std::vector<std::string>{"alarm temperature_high", "reminder temperature_high",
                                                  "reminder temperature_high", "ack temperature_high",
                                                  "end temperature_high"}));
}

TEST_F(NoticeTest, NoRemindersWithoutAnInterval) {
    readingAt(0, 9);
    readingAt(1, 9);
    readingAt(600, 9);
    readingAt(601, 5);
    EXPECT_EQ(events(), (std::vector<std::string>{"alarm temperature_high", "end temperature_high"}));
}

// A silence holds back every notice of the sensor; the alarm is still recorded,
// marked silenced. An alarm that outlasts the silence is notified then.
TEST_F(NoticeTest, ASilenceHoldsNoticesBackAndAnAlarmThatOutlastsItIsNotifiedAfter) {
    engine->setRepeatMinutes(5);
    engine->silence(Silence{key, "2025-03-07 08:30:00", "除霜", "admin"});
    EXPECT_TRUE(engine->silenceOf(key));
    readingAt(0, 9);
    readingAt(1, 9);
    readingAt(2, 5);  // ended inside the silence: nothing at all
    readingAt(10, 9);
    readingAt(11, 9);
    readingAt(29, 9);
    EXPECT_EQ(events(), std::vector<std::string>{});
    EXPECT_EQ(queryColumn(dir.file("data.db"), "SELECT count(*) FROM alarm_silenced"), std::vector<std::string>{"2"});
    EXPECT_EQ(rows().size(), 2u);

    readingAt(31, 9);  // the silence is over and the alarm goes on
    EXPECT_FALSE(engine->silenceOf(key));
    readingAt(36, 9);
    readingAt(37, 5);
    EXPECT_EQ(events(), (std::vector<std::string>{"alarm temperature_high", "reminder temperature_high",
                                                  "end temperature_high"}));
}

TEST_F(NoticeTest, AnEndedSilenceNotifiesAgainAtOnce) {
    engine->silence(Silence{key, "2025-03-07 09:00:00", "", "admin"});
    engine->silence(Silence{key, "", "", "admin"});
    readingAt(0, 9);
    readingAt(1, 9);
    EXPECT_EQ(events(), std::vector<std::string>{"alarm temperature_high"});
}

}  // namespace
