// Time for the whole program, read through one replaceable source so that tests
// can drive durations and midnights without waiting. Any thread may read the clock
// and sleep at any time; the real clocks are read without a lock.
//
// A test installs its clock with setClockSource(fake.source()) and puts the real
// one back with setClockSource(systemClock()), from any thread, also while other
// threads read the clock: each call of nowInstant or sleepFor goes whole to the
// source installed before it or to the new one. A replaced source stays callable
// until the process ends, but what it refers to (a FakeClock) must outlive every
// thread that may still call it, so a test joins its threads before its fake goes;
// and its functions are called from several threads at once, so they guard their
// own state, as FakeClock does.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace sensor {

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

// One reading of both clocks: the wall time is for texts, the monotonic time for
// every elapsed time, so setting the system clock neither shortens nor stretches one.
struct Instant {
    WallTime wall;
    MonoTime mono;
};

struct ClockSource {
    std::function<Instant()> now;
    // Sleeps for the time, or less when stop is requested meanwhile.
    std::function<void(std::chrono::nanoseconds, std::stop_token)> sleepFor;
};

// The real clocks and a real sleep.
ClockSource systemClock();
// Replaces the source used by nowInstant and sleepFor (see above).
void setClockSource(ClockSource source);

Instant nowInstant();
// Sleeps for d, or until stop is requested; false when it was.
bool sleepFor(std::chrono::nanoseconds d, std::stop_token stop = {});
// Monotonic time elapsed since an earlier instant, read now.
std::chrono::nanoseconds elapsedSince(const Instant& start);

// "2025-03-07 08:05:09" in local time.
std::string timestampText(WallTime t);
// "2025-03-07T08:05:09+08:00": ISO 8601 in local time with the zone's offset.
std::string isoTimeText(WallTime t);
// Minutes east of UTC of the local time zone at t.
long utcOffsetMinutes(WallTime t);
// The local time of a text of timestampText's form; nothing for any other text
// or a date that does not exist.
std::optional<WallTime> parseTimestamp(std::string_view text);
// "2025/03/07 08:05:09" in local time, the log prefix form.
std::string logTimeText(WallTime t);
// hour:minute local time on t's calendar date moved by days; a time that the change
// to summer time skips comes out an hour later.
WallTime localDayAt(WallTime t, int days, int hour, int minute);
// The next local midnight after t: t's calendar date plus one day at 00:00:00.
WallTime nextLocalMidnight(WallTime t);

}  // namespace sensor
