#include "alarm_fixture.h"

#include "core/db.h"
#include "core/log.h"
#include "core/state.h"

#include <ctime>
#include <mutex>

namespace {

std::mutex logMutex;
std::vector<std::string> logLines;
Instant fakeNow;

void captureLog(std::string_view line) {
    // "2025/03/07 08:05:09 " precedes every message.
    std::string text(line.substr(20));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    std::lock_guard lock(logMutex);
    logLines.push_back(std::move(text));
}

}  // namespace

void PrintTo(const AlarmRow& r, std::ostream* os) {
    *os << "{" << r.sensorKey << ", " << r.alarmType << ", threshold " << r.threshold << ", value " << r.currentValue
        << ", start " << r.startTime << ", end " << (r.endTime ? *r.endTime : "NULL") << ", duration " << r.duration
        << ", mail_sent " << r.mailSent << "}";
}

void AlarmFixture::SetUp() {
    std::tm tm{};
    tm.tm_year = 2025 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 7;
    tm.tm_hour = 8;
    tm.tm_isdst = -1;
    base = Instant{std::chrono::system_clock::from_time_t(std::mktime(&tm)),
                   std::chrono::steady_clock::time_point(std::chrono::hours(1000))};
    fakeNow = base;
    setClockSource(ClockSource{[] { return fakeNow; }, [](std::chrono::nanoseconds) {}});
    setLogSink(captureLog);
    takeLog();

    auto opened = openDatabase(dir.file("data.db"));
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    db = opened.value();
    auto created = dbExec(*db, createAlarmLogSQL);
    ASSERT_TRUE(created.ok()) << created.error().message;

    alarmStates.clear();
    config.Email = EmailConfig{};
}

void AlarmFixture::TearDown() {
    setLogSink(nullptr);
    setClockSource(systemClock());
    alarmStates.clear();
    db.reset();
}

void AlarmFixture::setTime(double seconds) {
    auto offset = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
    fakeNow = Instant{base.wall + std::chrono::duration_cast<WallTime::duration>(offset), base.mono + offset};
}

std::vector<std::string> AlarmFixture::takeLog() {
    std::lock_guard lock(logMutex);
    return std::exchange(logLines, {});
}

std::vector<AlarmRow> AlarmFixture::rows() {
    std::vector<AlarmRow> out;
    auto err = dbQuery(*db,
                       "SELECT sensor_key, alarm_type, threshold, current_value, start_time, end_time, duration, "
                       "mail_sent FROM alarm_log ORDER BY id",
                       {}, [&](const SqlRow& r) {
                           out.push_back(AlarmRow{r.text(0), r.text(1), r.real(2), r.real(3), r.text(4),
                                                  r.isNull(5) ? std::nullopt : std::optional(r.text(5)),
                                                  r.integer(6), r.integer(7)});
                       });
    EXPECT_FALSE(err) << err->message;
    return out;
}
