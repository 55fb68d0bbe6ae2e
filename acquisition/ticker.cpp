/*
 * Waits for the next tick of a fixed grid measured from ticker.start.
 */
#include "acquisition/ticker.h"

namespace sensor {

bool waitForTick(GridTicker& ticker, std::stop_token stop) {
    for (;;) {
        const auto sinceStart = nowInstant().mono - ticker.start;
        const long long passed = sinceStart / ticker.period;
        // Ticks that pass during a long cycle collapse into one: with period 10 s and a wake at 35
        // s, passed is 3, and ticks 2 and 3 give one cycle.
        if (passed > ticker.lastTick) {
            ticker.lastTick = passed;
            return true;
        }
        if (!sleepFor(ticker.start + (ticker.lastTick + 1) * ticker.period - nowInstant().mono, stop)) return false;
    }
}

}  // namespace sensor
