#include "core/clock.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

TEST(Clock, TextForms) {
    Zone zone("UTC0");
    auto t = localTime(2025, 3, 7, 8, 5, 9) + std::chrono::milliseconds(999);
    EXPECT_EQ(timestampText(t), "2025-03-07 08:05:09");
    EXPECT_EQ(logTimeText(t), "2025/03/07 08:05:09");
}

TEST(Clock, NextLocalMidnight) {
    // Central European time with its daylight-saving rules.
    Zone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    using std::chrono::hours;
    struct Case {
        WallTime from, want;
        hours gap;  // length of the day that ends at the wanted midnight
    } cases[] = {
        {localTime(2025, 1, 31, 23, 59, 59), localTime(2025, 2, 1, 0, 0, 0), hours(24)},
        {localTime(2024, 12, 31, 0, 0, 0), localTime(2025, 1, 1, 0, 0, 0), hours(24)},
        {localTime(2024, 2, 28, 12, 0, 0), localTime(2024, 2, 29, 0, 0, 0), hours(24)},
        // The spring-forward day has 23 hours, the fall-back day 25.
        {localTime(2025, 3, 30, 12, 0, 0), localTime(2025, 3, 31, 0, 0, 0), hours(23)},
        {localTime(2025, 10, 26, 1, 0, 0), localTime(2025, 10, 27, 0, 0, 0), hours(25)},
    };
    for (auto& c : cases) {
        WallTime got = nextLocalMidnight(c.from);
        EXPECT_EQ(timestampText(got), timestampText(c.want));
        EXPECT_EQ(got - nextLocalMidnight(c.from - hours(24)), c.gap)
            << timestampText(c.from);
    }
    // Exactly at midnight the next one is a day later, never the same instant.
    auto midnight = localTime(2025, 5, 1, 0, 0, 0);
    EXPECT_EQ(timestampText(nextLocalMidnight(midnight)), "2025-05-02 00:00:00");
}

TEST(Clock, FakeSourceDrivesElapsedTime) {
    Instant fake{WallTime{}, MonoTime{}};
    setClockSource({[&] { return fake; }, [&](std::chrono::nanoseconds d, std::stop_token) { fake.mono += d, fake.wall += d; }});
    Instant start = nowInstant();
    sleepFor(std::chrono::minutes(5));
    EXPECT_EQ(elapsedSince(start), std::chrono::minutes(5));
    // The wall clock jumping back does not shorten an elapsed time.
    fake.wall -= std::chrono::hours(1);
    EXPECT_EQ(elapsedSince(start), std::chrono::minutes(5));
    setClockSource(systemClock());
}

// Threads that read the clock and sleep while a test clock is installed and the
// real one put back: each thread comes to see the newly installed one (a data race
// here is what TSan builds catch).
TEST(Clock, SourceReplacedWhileThreadsReadIt) {
    FakeClock fake;  // at the epoch, which its sleeps of a microsecond leave far behind any real reading
    fake.now = Instant{WallTime{}, MonoTime{}};
    std::atomic<bool> wantFake = false, done = false;
    std::atomic<int> onFake = 0, onReal = 0;
    std::vector<std::jthread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            bool sawFake = false, sawReal = false;
            while (!done) {
                sleepFor(std::chrono::microseconds(1));
                const Instant t = nowInstant();
                const bool isFake = t.wall < WallTime{std::chrono::hours(24 * 365)};
                if (wantFake && isFake && !sawFake) sawFake = true, ++onFake;
                if (!wantFake && !isFake && sawFake && !sawReal) sawReal = true, ++onReal;
            }
        });
    auto waitFor = [](const std::atomic<int>& count, int n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (count < n && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        return count == n;
    };
    wantFake = true;
    setClockSource(fake.source());
    EXPECT_TRUE(waitFor(onFake, 4));
    wantFake = false;
    setClockSource(systemClock());
    EXPECT_TRUE(waitFor(onReal, 4));
    done = true;
    readers.clear();
}

// The real sleep with a stop token: a stop ends a sleep under way and one asked for
// after it, and the wake-up a stop leaves behind does not cut the thread's next
// sleep short. Lower bounds only: a busy machine makes a sleep longer, never shorter.
TEST(Clock, RealSleepEndsAtItsStopAndOnlyThen) {
    setClockSource(systemClock());
    using namespace std::chrono;
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_FALSE(sleepFor(hours(1), stopped.get_token()));
    std::stop_source later;
    const auto start = steady_clock::now();
    EXPECT_TRUE(sleepFor(milliseconds(50), later.get_token()));
    EXPECT_GE(steady_clock::now() - start, milliseconds(50));

    // Another thread's stop ends a long sleep (asked before it or during it, as the
    // two threads run): the wake-up goes to the sleeping thread.
    std::promise<bool> slept;
    auto outcome = slept.get_future();
    std::jthread sleeper([&](std::stop_token stop) { slept.set_value(sleepFor(minutes(2), stop)); });
    sleeper.request_stop();
    ASSERT_EQ(outcome.wait_for(minutes(1)), std::future_status::ready);
    EXPECT_FALSE(outcome.get());
}
