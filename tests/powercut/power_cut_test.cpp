// The power-cut harness and what it proves of the server.
//
// The shim's cases run a shell script under it (the shell and coreutils' sync,
// mv and dd as the program that writes and syncs), then put the directory back as
// a power cut would have left it and compare every file.
//
// The server's cases run power_cut.py: the real server polling the simulator,
// with an alarm raised, acknowledged and ended by a settings change, cut at one
// moment, put back, started again, and checked.

#include "support/harness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <regex>

namespace {

// Every regular file of a directory with its content.
std::map<std::string, std::string> filesOf(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.is_regular_file()) files[e.path().filename().string()] = readFile(e.path().string());
    return files;
}

struct ShimCase {
    const char* name;
    const char* killAt;  // POWERCUT_KILL_AT, "" for none
    const char* script;  // run by /bin/sh in the directory, which holds "old" (= "before") at the start
    std::map<std::string, std::string> after;  // the directory once put back
};

const ShimCase shimCases[] = {
    {"SyncedContentStays", "", "printf one > f; sync f .; printf two >> f", {{"f", "one"}, {"old", "before"}}},
    {"NameNeverSyncedIsGone", "", "printf one > g; sync g", {{"old", "before"}}},
    {"NameSyncedWithoutDataIsEmpty", "", "printf one > g; sync .", {{"g", ""}, {"old", "before"}}},
    {"RenameWithoutDirectorySyncIsUndone", "", "printf new > t; sync t; mv t old", {{"old", "before"}}},
    {"RenameWithDirectorySyncHolds", "", "printf new > t; sync t; mv t old; sync .", {{"old", "new"}}},
    {"UnlinkWithoutDirectorySyncIsUndone", "", "rm old", {{"old", "before"}}},
    {"UnsyncedRewriteKeepsTheContentAtLoad", "", "printf changed > old", {{"old", "before"}}},
    {"SynchronousWritesCountAsSynced", "",
     "printf one > f; sync .; printf abc | dd of=f oflag=dsync conv=notrunc status=none; printf zz >> f",
     {{"f", "abc"}, {"old", "before"}}},
    {"FdatasyncKeepsTheData", "", "printf one > f; sync -d f; sync .", {{"f", "one"}, {"old", "before"}}},
    {"SyncOfTheFileSystem", "", "printf one > f; printf new > old; sync -f .; printf two >> f", {{"f", "one"}, {"old", "new"}}},
    // coreutils' sync f . makes two syncs in one process: f's data, then the directory.
    {"KillBeforeTheSecondSync", "2:before", "printf one > f; sync f . || exit 0; printf two >> f; sync f .",
     {{"old", "before"}}},
    {"KillAfterTheSecondSync", "2:after", "printf one > f; sync f . || exit 0; printf two >> f; sync f .",
     {{"f", "one"}, {"old", "before"}}},
    // Each program counts its own syncs: dd's first is its write.
    {"KillBeforeASynchronousWrite", "1:before", "printf abc | dd of=old oflag=dsync conv=notrunc status=none",
     {{"old", "before"}}},
    {"KillAfterASynchronousWrite", "1:after", "printf abc | dd of=old oflag=dsync conv=notrunc status=none",
     {{"old", "abcore"}}},
    {"KillCountsTheSyncsOfMatchingNames", "1:before:g", "printf one > f; printf two > g; sync f . g .",
     {{"f", "one"}, {"g", ""}, {"old", "before"}}},
};

void PrintTo(const ShimCase& c, std::ostream* os) { *os << c.name; }

class ShimTest : public testing::TestWithParam<ShimCase> {};

int runUnderShim(const TempDir& dir, const std::string& killAt, const std::string& script) {
    std::vector<std::string> args{"POWERCUT_DIR=" + dir.file("data"), "POWERCUT_SHADOW=" + dir.file("shadow"),
                                  "POWERCUT_LOG=" + dir.file("sync.log"), "LD_PRELOAD=" POWERCUT_SHIM};
    if (!killAt.empty()) args.push_back("POWERCUT_KILL_AT=" + killAt);
    args.insert(args.end(), {"/bin/sh", "-c", script});
    Process shell("/usr/bin/env", args, dir.file("data"), dir.path);
    return shell.waitExit();
}

void restore(const TempDir& dir) {
    Process restore("/usr/bin/python3", {POWERCUT_RESTORE, dir.file("data"), dir.file("shadow")}, dir.path, dir.path);
    ASSERT_EQ(restore.waitExit(), 0) << restore.err();
}

TEST_P(ShimTest, TheDirectoryComesBackAsSynced) {
    const ShimCase& c = GetParam();
    TempDir dir;
    std::filesystem::create_directory(dir.file("data"));
    std::filesystem::create_directory(dir.file("shadow"));
    dir.write("data/old", "before");
    runUnderShim(dir, c.killAt, c.script);
    restore(dir);
    EXPECT_EQ(filesOf(dir.file("data")), c.after) << readFile(dir.file("sync.log"));
}

INSTANTIATE_TEST_SUITE_P(Cases, ShimTest, testing::ValuesIn(shimCases),
                         [](const testing::TestParamInfo<ShimCase>& info) { return std::string(info.param.name); });

// The log puts each sync, and each line written to standard error, in the order
// they happened; nothing runs past a kill. The shell writes its own error for a
// command it cannot find to standard error.
TEST(ShimLog, OrdersSyncsAndStandardError) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("data"));
    std::filesystem::create_directory(dir.file("shadow"));
    runUnderShim(dir, "2:after", "no-such-command; printf one > f; sync f . || exit 0; no-such-command");
    const std::string log = readFile(dir.file("sync.log"));
    // The shell writes its message in pieces, one line of the log each.
    const std::regex expected("(- [0-9]+ stderr [^\n]*\n)+1 [0-9]+ fsync f\n2 [0-9]+ fsync \\.\n"
                              "2 [0-9]+ kill after [0-9]+\n");
    EXPECT_TRUE(std::regex_search(log, expected, std::regex_constants::match_continuous)) << log;
    EXPECT_EQ(occurrences(log, "no-such-command"), 1) << log;
}

// A moment of the server's run to cut it at, and whether the steps of the alarm
// must all have been answered before it (they must for a kill by the scenario).
struct Moment {
    const char* name;
    const char* moment;  // power_cut.py --moment
    bool acknowledged;   // the acknowledgement was answered before the cut
};

void PrintTo(const Moment& m, std::ostream* os) { *os << m.name; }

// The journal's syncs by number from the cut run's start: those of its first
// cycles, while the alarm is raised and acknowledged; WAL syncs are the commits.
const Moment moments[] = {
    {"AfterTheAlarmRowIsShown", "alarm", false},
    {"AfterTheAcknowledgement", "ack", true},
    {"BeforeAJournalSync", "sync:4:before:readings", false},
    {"AfterAJournalSync", "sync:4:after:readings", false},
    {"BeforeACommit", "sync:6:before:-wal", false},
    {"AfterACommit", "sync:6:after:-wal", false},
};

class PowerCut : public testing::TestWithParam<Moment> {};

// On main today every assertion marked "fails today" fails: the reading journal
// is never synced and data.db's WAL only at checkpoints, so the cut loses the
// alarm row, the acknowledgement, its audit row and the readings, and the kill
// points at journal and WAL syncs never come.
TEST_P(PowerCut, KeepsWhatWasCommittedAndTheReadingsOfTheGuarantee) {
    const Moment& m = GetParam();
    TempDir dir;
    Process scenario("/usr/bin/python3",
                     {POWERCUT_SCENARIO, "--sensor", sensorBinary, "--sim", simulatorBinary, "--shim", POWERCUT_SHIM,
                      "--work", dir.file("work"), "--moment", m.moment, "--sensors", "3", "--interval", "1"},
                     dir.path);
    ASSERT_EQ(scenario.waitExit(std::chrono::minutes(5)), 0) << scenario.err();
    const auto r = nlohmann::json::parse(scenario.out());
    const std::string figures = r.dump();

    if (r.contains("kill_point_reached")) {
        EXPECT_TRUE(r["kill_point_reached"]) << "fails today: " << figures;
    }
    EXPECT_TRUE(r["restarted"]) << readFile(dir.file("work/logs/after.err"));
    EXPECT_TRUE(r["stopped_cleanly"]) << readFile(dir.file("work/logs/after.err"));
    EXPECT_EQ(r["integrity"], "ok") << figures;
    EXPECT_EQ(r["synced_lost"], 0) << "fails today: " << figures;
    EXPECT_EQ(r["old_lost"], 0) << "fails today: " << figures;
    EXPECT_EQ(r["alarm_rows_lost"], 0) << "fails today: " << figures;
    EXPECT_EQ(r["acks_lost"], 0) << "fails today: " << figures;
    EXPECT_EQ(r["audit_rows_lost"], 0) << "fails today: " << figures;
    EXPECT_FALSE(r["settings_lost"]) << figures;
    if (m.acknowledged) {
        EXPECT_EQ(r["acks_answered"], 1) << figures;
    }
    EXPECT_GE(r["alarm_rows_seen"], m.acknowledged ? 1 : 0) << figures;
}

INSTANTIATE_TEST_SUITE_P(Moments, PowerCut, testing::ValuesIn(moments),
                         [](const testing::TestParamInfo<Moment>& info) { return std::string(info.param.name); });

}  // namespace
