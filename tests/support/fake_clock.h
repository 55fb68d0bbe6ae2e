// A clock for the tests that stands still except when slept on, so that pauses,
// periods and days pass without waiting; and a time zone set for a test.
#pragma once

#include "core/clock.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

using namespace sensor;

// Every sleep is recorded and advances both clocks by its length.
struct FakeClock {
    std::mutex mutex;
    Instant now;
    std::vector<std::chrono::nanoseconds> sleeps;

    ClockSource source() {
        return ClockSource{
            [this] {
                std::lock_guard lock(mutex);
                return now;
            },
            [this](std::chrono::nanoseconds d, std::stop_token) {
                std::lock_guard lock(mutex);
                sleeps.push_back(d);
                advanceLocked(d);
            },
        };
    }
    void advance(std::chrono::nanoseconds d) {
        std::lock_guard lock(mutex);
        advanceLocked(d);
    }
    void advanceLocked(std::chrono::nanoseconds d) {
        now.wall += std::chrono::duration_cast<WallTime::duration>(d);
        now.mono += d;
    }
    std::chrono::nanoseconds sinceStart(MonoTime start) {
        std::lock_guard lock(mutex);
        return now.mono - start;
    }
};

// Sets TZ for the test's lifetime.
struct Zone {
    explicit Zone(const char* tz) {
        if (const char* old = getenv("TZ")) saved = old, hadOld = true;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~Zone() {
        if (hadOld) setenv("TZ", saved.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    Zone(const Zone&) = delete;
    Zone& operator=(const Zone&) = delete;
    std::string saved;
    bool hadOld = false;
};

// The instant of a local date and time in the zone set now.
inline WallTime localTime(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}
