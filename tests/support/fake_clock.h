// A clock for the collection tests that stands still except when slept on, so that
// pauses and periods pass without waiting.
#pragma once

#include "core/clock.h"

#include <chrono>
#include <mutex>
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
