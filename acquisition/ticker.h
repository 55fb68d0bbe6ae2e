// A periodic ticker on a fixed grid: ticks fall at start + k × period, on the
// monotonic clock of core/clock.h.
#pragma once

#include "core/clock.h"

#include <chrono>
#include <stop_token>

namespace sensor {

struct GridTicker {
    MonoTime start;
    std::chrono::nanoseconds period;
    long long lastTick = 0;  // index of the grid point consumed last; 0 is the start
};

// Waits for the next grid point after the last one consumed. When one or more
// points passed meanwhile it returns at once, and the older of them are dropped.
// False when stop was requested before the point came.
bool waitForTick(GridTicker& ticker, std::stop_token stop = {});

}  // namespace sensor
