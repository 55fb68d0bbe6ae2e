#include "core/clock.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <semaphore.h>
#include <thread>

namespace sensor {

namespace {

Instant realNow() { return Instant{std::chrono::system_clock::now(), std::chrono::steady_clock::now()}; }

// A thread's waiter for its sleeps that a stop ends, kept for the thread's life: a
// poller sleeps after every reading. A semaphore, since its timed wait is the one
// system call of the sleep, where a mutex and condition variable made two (glibc
// takes the mutex back from a condition wait as contended, so its unlock is a
// system call too) and an allocation.
struct Waiter {
    sem_t posted;
    Waiter() { sem_init(&posted, 0, 0); }
    ~Waiter() { sem_destroy(&posted); }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
};

void realSleep(std::chrono::nanoseconds d, std::stop_token stop) {
    if (!stop.stop_possible()) return std::this_thread::sleep_for(d);
    if (d <= std::chrono::nanoseconds::zero()) return;
    thread_local Waiter threadWaiter;
    // The callback runs on the thread that requests the stop: it must not name the
    // thread_local, which would be that thread's.
    Waiter& w = threadWaiter;
    const auto until = (std::chrono::steady_clock::now() + d).time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(until);
    const timespec deadline{static_cast<time_t>(secs.count()),
                            static_cast<long>(std::chrono::nanoseconds(until - secs).count())};
    const std::stop_callback onStop(stop, [&w] { sem_post(&w.posted); });
    // A post is this stop's, or one that an earlier stop left behind after its sleep
    // had ended: the wait goes on until the stop is seen or the time is up (or the
    // wait fails, as it does for a time beyond a 32-bit time_t).
    while (!stop.stop_requested())
        if (sem_clockwait(&w.posted, CLOCK_MONOTONIC, &deadline) != 0 && errno != EINTR) return;
}

// The source that setClockSource installed last; none while the real clocks serve,
// so that the program, which installs none, reads them without a lock.
std::atomic<const ClockSource*> installed{nullptr};

// Every source ever installed, each kept until the process ends, and never
// destroyed, not even at exit: a thread may still be in a call of one that has been
// replaced. A deque, so that an element never moves.
std::mutex installMutex;
std::deque<ClockSource>& installedSources() {
    static auto* kept = new std::deque<ClockSource>;
    return *kept;
}

std::tm localTm(WallTime t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    // to_time_t may round up; the texts must show the second the instant falls in.
    if (std::chrono::system_clock::from_time_t(secs) > t) --secs;
    std::tm tm{};
    localtime_r(&secs, &tm);
    return tm;
}

std::string strftimeText(WallTime t, const char* fmt) {
    std::tm tm = localTm(t);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
    return std::string(buf, n);
}

}  // namespace

ClockSource systemClock() { return ClockSource{&realNow, &realSleep}; }

void setClockSource(ClockSource s) {
    std::lock_guard lock(installMutex);
    std::deque<ClockSource>& kept = installedSources();
    kept.push_back(std::move(s));
    installed.store(&kept.back(), std::memory_order_release);
}

Instant nowInstant() {
    const ClockSource* s = installed.load(std::memory_order_acquire);
    return s ? s->now() : realNow();
}

bool sleepFor(std::chrono::nanoseconds d, std::stop_token stop) {
    const ClockSource* s = installed.load(std::memory_order_acquire);
    if (s) s->sleepFor(d, stop);
    else realSleep(d, stop);
    return !stop.stop_requested();
}

std::chrono::nanoseconds elapsedSince(const Instant& start) { return nowInstant().mono - start.mono; }

std::string timestampText(WallTime t) { return strftimeText(t, "%Y-%m-%d %H:%M:%S"); }

long utcOffsetMinutes(WallTime t) { return localTm(t).tm_gmtoff / 60; }

std::string isoTimeText(WallTime t) {
    const long offset = utcOffsetMinutes(t);
    const long minutes = offset < 0 ? -offset : offset;
    char zone[8];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60 % 100, minutes % 60);
    return strftimeText(t, "%Y-%m-%dT%H:%M:%S") + zone;
}

std::optional<WallTime> parseTimestamp(std::string_view text) {
    std::tm tm{};
    char end = 0;
    const std::string copy(text);
    if (copy.size() != 19 || std::sscanf(copy.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon,
                                         &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &end) != 6)
        return std::nullopt;
    const std::tm asked = tm;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    // mktime moves a 31 February on to March: such a text names no time.
    if (t == -1 || tm.tm_mday != asked.tm_mday || tm.tm_mon != asked.tm_mon - 1 || tm.tm_min != asked.tm_min)
        return std::nullopt;
    return std::chrono::system_clock::from_time_t(t);
}

std::string logTimeText(WallTime t) { return strftimeText(t, "%Y/%m/%d %H:%M:%S"); }

WallTime localDayAt(WallTime t, int days, int hour, int minute) {
    std::tm tm = localTm(t);
    tm.tm_mday += days;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

WallTime nextLocalMidnight(WallTime t) { return localDayAt(t, 1, 0, 0); }

}  // namespace sensor
