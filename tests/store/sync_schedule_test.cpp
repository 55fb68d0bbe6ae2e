// The journal's syncs: one per collection cycle when the pollers' burst ends within
// the age limit, one per age limit when the bursts run into each other, none
// without a record, and a sync covers only what was written before it.
#include "store/database.h"
#include "store/sync_schedule.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <vector>

using namespace sensor;
using namespace std::chrono_literals;

namespace {

// Records written in bursts: each cycle, every gateway's sensors one after the
// other, pause apart, the gateways at once.
struct Bursts {
    int gateways;
    int sensorsPerGateway;
    std::chrono::milliseconds pause;
    std::chrono::seconds interval;
    int cycles;
};

// What a writer thread that syncs whenever the schedule says does to the records.
struct Outcome {
    int syncs = 0;
    std::chrono::nanoseconds longestWait{0};  // of a record for its sync
};

Outcome run(const Bursts& b, std::chrono::nanoseconds maxAge) {
    const MonoTime start{};
    std::vector<MonoTime> writes;
    for (int c = 0; c < b.cycles; ++c)
        for (int g = 0; g < b.gateways; ++g)
            for (int s = 0; s < b.sensorsPerGateway; ++s) writes.push_back(start + c * b.interval + s * b.pause);
    std::sort(writes.begin(), writes.end());
    SyncSchedule schedule(maxAge);
    Outcome o;
    MonoTime oldest{};  // of the records written since the last sync
    auto syncAt = [&](MonoTime at) {
        o.longestWait = std::max(o.longestWait, at - oldest);
        ++o.syncs;
        schedule.syncing();
    };
    for (MonoTime w : writes) {
        if (auto due = schedule.due(); due && *due <= w) syncAt(*due);
        if (schedule.written(w)) oldest = w;
    }
    if (auto due = schedule.due()) syncAt(*due);
    EXPECT_FALSE(schedule.due());
    return o;
}

struct Case {
    const char* name;
    Bursts bursts;
    std::chrono::seconds readInterval;  // the setting journalSyncAgeFor takes
    int syncs;
    std::chrono::milliseconds longestWait;
};

TEST(JournalSyncs, FollowTheBurstsOfTheCycles) {
    const std::vector<Case> cases{
        {"20 sensors 200 ms apart every 5 s: once per cycle, a second after the last", {1, 20, 200ms, 5s, 6}, 5s, 6,
         4800ms},
        {"three gateways at once every 10 s", {3, 8, 200ms, 10s, 4}, 10s, 4, 2400ms},
        {"4 sensors 800 ms apart every 3 s: never a quiet second, the age limit", {1, 4, 800ms, 3s, 10}, 3s, 4,
         7500ms},
        {"100 sensors per gateway 200 ms apart every 10 s: bursts that run into each other",
         {10, 100, 200ms, 10s, 3}, 10s, 6, 7500ms},
        {"a minute's interval: three quarters of it at most", {1, 500, 200ms, 60s, 2}, 60s, 4, 45000ms},
        {"no sensor: no sync", {1, 0, 200ms, 5s, 3}, 5s, 0, 0ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = run(c.bursts, journalSyncAgeFor(c.readInterval));
        EXPECT_EQ(o.syncs, c.syncs);
        EXPECT_EQ(o.longestWait, c.longestWait);
        // A power cut loses at most the readings of one interval, or of 10 s.
        EXPECT_LE(o.longestWait, std::max<std::chrono::nanoseconds>(c.readInterval, 10s));
    }
}

TEST(JournalSyncs, ASyncCoversWhatWasWrittenBeforeIt) {
    SyncSchedule schedule(7500ms);
    const MonoTime t{};
    EXPECT_FALSE(schedule.due());
    EXPECT_TRUE(schedule.written(t));
    EXPECT_FALSE(schedule.written(t + 300ms));
    EXPECT_EQ(schedule.due(), t + 1300ms);
    schedule.syncing();
    EXPECT_FALSE(schedule.due());
    // A write that returns after the sync began waits for the next one, even when
    // its reading was taken before.
    EXPECT_TRUE(schedule.written(t + 200ms));
    EXPECT_EQ(schedule.due(), t + 1200ms);
}

}  // namespace
