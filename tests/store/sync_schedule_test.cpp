// The journal's syncs: one per collection cycle when the pollers' burst ends within
// the age limit, one per age limit when the bursts run into each other, none
// without a record, and a sync covers only what was written before it; a sync
// that fails is logged once per run of failures.
#include "store/database.h"
#include "store/store.h"
#include "store/sync_schedule.h"
#include "support/fake_clock.h"
#include "support/harness.h"
#include "support/log_capture.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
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
        {"4 sensors 800 ms apart every 3 s: never a quiet second, the age limit", {1, 4, 800ms, 3s, 10}, 3s, 10,
         3000ms},
        {"100 sensors per gateway 200 ms apart every 10 s: bursts that run into each other",
         {10, 100, 200ms, 10s, 3}, 10s, 4, 10000ms},
        {"a minute's interval on a bus that never rests: 10 s at most", {1, 500, 200ms, 60s, 2}, 60s, 16, 10000ms},
        {"no sensor: no sync", {1, 0, 200ms, 5s, 3}, 5s, 0, 0ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = run(c.bursts, journalSyncAgeFor(c.readInterval));
        EXPECT_EQ(o.syncs, c.syncs);
        EXPECT_EQ(o.longestWait, c.longestWait);
        // A power cut loses no reading older than one interval, nor than 10 s.
        EXPECT_LE(o.longestWait, std::min<std::chrono::nanoseconds>(c.readInterval, 10s));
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

// Makes every later fdatasync of this thread and of the threads it starts fail with
// EIO, as a card that fails its writes would; false where seccomp is missing.
bool failDataSyncs() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fdatasync, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

constexpr int noSeccomp = 2;

// Three bursts of readings with every sync failing; 0 when the writer tried a sync
// after each and logged the failure once, else the step that went wrong.
int failingSyncs(const TempDir& dir) {
    FakeClock clock;
    setClockSource(clock.source());
    LogCapture log;
    auto opened = Store::open(StoreOptions{.path = dir.file("data.db")});
    if (!opened) return 1;
    Readings& readings = opened.value()->readings();
    if (!failDataSyncs()) return noSeccomp;
    // A second and a half passes at each turn of the writer: the sync of a burst is
    // due at the turn after it, the batch (300 s) not within the test.
    std::jthread writer([&](std::stop_token stop) { readings.runWriter(stop, [&] { clock.advance(1500ms); }); });
    for (uint64_t burst = 1; burst <= 3; ++burst) {
        for (int s = 1; s <= 3; ++s)
            readings.append({"网关", "10.0.0.5:" + std::to_string(s), "2025-03-07 08:00:00", 20, 50});
        if (!waitUntil([&] { return readings.journalSyncs() >= burst; })) return 10 + static_cast<int>(burst);
    }
    writer.request_stop();
    writer.join();
    long failed = 0;
    for (const std::string& line : log.lines()) failed += line.starts_with("读数日志同步失败: ");
    return failed == 1 ? 0 : 20 + static_cast<int>(failed);
}

TEST(JournalSyncs, AFailedSyncIsLoggedOncePerRunOfFailures) {
    TempDir dir;
    // In a child: the filter cannot be taken back, and the child ends without
    // closing the store (a close would commit, and fail to sync).
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(failingSyncs(dir));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == noSeccomp) GTEST_SKIP() << "no seccomp filters here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: open, 11-13: no sync after a burst, 20+n: n lines logged";
}

}  // namespace
