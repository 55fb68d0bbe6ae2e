#include "acquisition/ticker.h"

namespace sensor {

void waitForTick(GridTicker& ticker) {
    for (;;) {
        const auto sinceStart = nowInstant().mono - ticker.start;
        const long long passed = sinceStart / ticker.period;
        if (passed > ticker.lastTick) {
            ticker.lastTick = passed;
            return;
        }
        sleepFor(ticker.start + (ticker.lastTick + 1) * ticker.period - nowInstant().mono);
    }
}

}  // namespace sensor
