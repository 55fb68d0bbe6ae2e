// A value hovering at its limit for an hour: 30.1, 30.1, 29.9, ... against an
// upper limit of 30, read every 10 s, alarm_duration 0. Prints, without and with a
// dead band of 0.5, the alarm episodes (alarm_log rows) and the notifications
// (alarm events) the hour makes. The alarm engine and a real SQLite store in a
// temporary directory, on a clock that the program moves.
#include "alarms/alarms.h"
#include "core/clock.h"
#include "core/log.h"
#include "store/store.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <unistd.h>

using namespace sensor;

namespace {

Instant fakeNow{std::chrono::system_clock::now(), std::chrono::steady_clock::time_point(std::chrono::hours(1000))};

struct Counts {
    long episodes = 0;
    long notifications = 0;
};

long episodesStarted = 0;  // "超限开始" lines

void countStarts(std::string_view line) { episodesStarted += line.find("超限开始") != std::string_view::npos; }

Counts hour(double deadband, const std::string& dir) {
    auto opened = Store::open(StoreOptions{.path = dir + "/data.db"});
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().message.c_str());
        std::exit(1);
    }
    Counts counts;
    episodesStarted = 0;
    Store& store = *opened.value();
    AlarmEngine engine(store.alarmLog(), store.records(), store.readings(),
                       [&](NotifyEvent e, AlarmRowRef) { counts.notifications += e.kind == EventKind::Alarm; });
    SensorConfig sensor{.SlaveID = 1, .Name = "机房", .Alarms = {.TempHigh = 30, .AlarmDuration = 0}};
    if (deadband > 0) sensor.Alarms.TempDeadband = deadband;
    const double pattern[] = {30.1, 30.1, 29.9};
    for (int i = 0; i < 360; ++i) {
        engine.checkAlarm("10.0.0.5:1", pattern[i % 3], 50, sensor);
        fakeNow.wall += std::chrono::seconds(10);
        fakeNow.mono += std::chrono::seconds(10);
    }
    opened.value()->close();
    counts.episodes = episodesStarted;
    return counts;
}

}  // namespace

int main() {
    setClockSource(ClockSource{[] { return fakeNow; }, [](std::chrono::nanoseconds, std::stop_token) {}});
    setLogSink(countStarts);
    for (double band : {0.0, 0.5}) {
        const auto dir = std::filesystem::temp_directory_path() / ("sensor-hover-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        Counts c = hour(band, dir.string());
        std::printf("dead band %.1f: %ld alarm episodes, %ld notifications in the hour\n", band, c.episodes,
                    c.notifications);
        std::filesystem::remove_all(dir);
    }
}
