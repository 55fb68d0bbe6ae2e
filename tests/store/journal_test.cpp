// The reading journal: what a crash leaves in it is committed at the next start,
// once, whatever moment the crash hit.
#include "store/journal.h"
#include "store/store.h"
#include "support/harness.h"
#include "support/log_capture.h"

#include <cerrno>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace sensor;

namespace {

PendingReading reading(int n) {
    return {"网关", "10.0.0.5:" + std::to_string(n % 3 + 1), "2025-03-07 08:00:" + std::to_string(10 + n), 20.0 + n,
            50.5};
}

// Runs crash in a child process that ends with _exit, as a kill would end it: no
// destructor, no commit at the end.
void inCrashingChild(const std::function<void()>& crash) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        crash();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

std::unique_ptr<Store> openStore(const TempDir& dir) {
    auto opened = Store::open(StoreOptions{.path = dir.file("data.db")});
    if (!opened) ADD_FAILURE() << opened.error().message;
    return opened ? std::move(opened.value()) : nullptr;
}

std::vector<std::string> storedRows(const TempDir& dir) {
    return queryColumn(dir.file("data.db"), "SELECT sensor_key || ' ' || timestamp || ' ' || temperature FROM "
                                            "sensor_data ORDER BY id");
}

std::vector<std::string> rowsOf(std::initializer_list<int> readings) {
    std::vector<std::string> rows;
    for (int n : readings) {
        const PendingReading r = reading(n);
        rows.push_back(r.sensorKey + " " + r.timestamp + " " + std::to_string(static_cast<int>(r.temperature)) + ".0");
    }
    return rows;
}

class JournalReplay : public ::testing::Test {
protected:
    TempDir dir;
    LogCapture log;
};

// Each case: what the process did before it died, and the rows found after the next start.
struct CrashCase {
    std::string name;
    std::function<void(Store&, const TempDir&)> beforeCrash;
    std::vector<std::string> rows;
    std::string recoveredLine;  // empty: nothing to recover
};

TEST_F(JournalReplay, WhatACrashLeftIsCommittedOnceAtTheNextStart) {
    const auto copyJournal = [](const TempDir& d, const std::string& suffix) {
        for (const char* i : {".0", ".1"})
            std::filesystem::copy_file(d.file("data.db-readings") + i, d.file("saved") + i + suffix,
                                       std::filesystem::copy_options::overwrite_existing);
    };
    const auto restoreJournal = [](const TempDir& d, const std::string& suffix) {
        for (const char* i : {".0", ".1"})
            std::filesystem::copy_file(d.file("saved") + i + suffix, d.file("data.db-readings") + i,
                                       std::filesystem::copy_options::overwrite_existing);
    };
    const std::vector<CrashCase> cases{
        {"readings not yet committed",
         [](Store& s, const TempDir&) {
             for (int n : {0, 1, 2}) s.readings().append(reading(n));
         },
         rowsOf({0, 1, 2}), "已由读数日志恢复 3 条上次未提交的读数"},
        {"readings after a commit",
         [](Store& s, const TempDir&) {
             for (int n : {0, 1}) s.readings().append(reading(n));
             s.readings().commit();
             for (int n : {2, 3, 4}) s.readings().append(reading(n));
         },
         rowsOf({0, 1, 2, 3, 4}), "已由读数日志恢复 3 条上次未提交的读数"},
        {"a commit whose journal was not yet emptied",
         [&](Store& s, const TempDir& d) {
             for (int n : {0, 1}) s.readings().append(reading(n));
             copyJournal(d, "");
             s.readings().commit();
             restoreJournal(d, "");
         },
         rowsOf({0, 1}), ""},
        {"two commits, the second one's journal left as it was",
         [&](Store& s, const TempDir& d) {
             s.readings().append(reading(0));
             s.readings().commit();
             s.readings().append(reading(1));
             s.readings().append(reading(2));
             copyJournal(d, "");
             s.readings().commit();
             restoreJournal(d, "");
             s.readings().append(reading(3));
         },
         rowsOf({0, 1, 2, 3}), "已由读数日志恢复 1 条上次未提交的读数"},
        {"a record cut off by the crash",
         [](Store& s, const TempDir& d) {
             s.readings().append(reading(0));
             s.readings().append(reading(1));
             std::string line = Journal::encode(JournalRecord{99, "网关", "10.0.0.5:1", "2025-03-07 08:01:00", 1, 2});
             line.resize(line.size() / 2);
             std::FILE* f = std::fopen((d.file("data.db-readings") + ".0").c_str(), "a");
             std::fputs(line.c_str(), f);
             std::fclose(f);
         },
         rowsOf({0, 1}), "已由读数日志恢复 2 条上次未提交的读数"},
    };
    for (const CrashCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        inCrashingChild([&] {
            auto store = openStore(d);
            if (!store) _exit(1);
            c.beforeCrash(*store, d);
            _exit(0);
        });
        log.clear();
        auto store = openStore(d);
        ASSERT_TRUE(store);
        EXPECT_EQ(storedRows(d), c.rows);
        EXPECT_EQ(log.lines(), c.recoveredLine.empty() ? std::vector<std::string>{}
                                                    : std::vector<std::string>{c.recoveredLine});
        // A second start finds nothing more to do.
        store.reset();
        log.clear();
        store = openStore(d);
        EXPECT_EQ(storedRows(d), c.rows);
        EXPECT_EQ(log.lines(), std::vector<std::string>{});
    }
}

// A new database put in place of the old one takes nothing from the journal that
// the old one left, and the readings after it are recovered as usual.
TEST_F(JournalReplay, ANewDatabaseIgnoresAnOldJournal) {
    inCrashingChild([&] {
        auto store = openStore(dir);
        for (int n : {0, 1}) store->readings().append(reading(n));
        _exit(0);
    });
    for (const char* f : {"data.db", "data.db-wal", "data.db-shm"}) std::filesystem::remove(dir.file(f));
    inCrashingChild([&] {
        auto store = openStore(dir);
        store->readings().append(reading(2));
        _exit(0);
    });
    log.clear();
    auto store = openStore(dir);
    EXPECT_EQ(storedRows(dir), rowsOf({2}));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"已由读数日志恢复 1 条上次未提交的读数"});
}

TEST(JournalRecords, NamesOfAnyKindRoundTrip) {
    for (const std::string name : {"网关", "a\"b\\c", "line\nbreak\ttab", "", "\x01"}) {
        const JournalRecord r{18446744073709551615ull, name, "serial:/dev/ttyUSB0:7", "2025-03-07 08:05:09",
                              -18.299999999999997, 100};
        const std::string line = Journal::encode(r);
        ASSERT_EQ(line.back(), '\n');
        EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line per record";
        auto back = Journal::decode(std::string_view(line).substr(0, line.size() - 1));
        ASSERT_TRUE(back) << line;
        EXPECT_EQ(back->seq, r.seq);
        EXPECT_EQ(back->gateway, r.gateway);
        EXPECT_EQ(back->sensorKey, r.sensorKey);
        EXPECT_EQ(back->timestamp, r.timestamp);
        EXPECT_EQ(back->temperature, r.temperature);
        EXPECT_EQ(back->humidity, r.humidity);
    }
    for (const std::string broken : {"", "[1,\"k\",\"t\",1,2]", "[1,\"k\",\"t\",\"x\",2,\"g\"]", "[1,\"k\""})
        EXPECT_FALSE(Journal::decode(broken)) << broken;
}

// A full disk, as /dev/full is one: the append fails as DiskFull with the file's path.
TEST(JournalRecords, AFullDiskIsToldAsSuch) {
    TempDir dir;
    const std::string base = dir.file("journal");
    std::filesystem::create_symlink("/dev/full", base + ".0");
    auto journal = Journal::open(base);
    ASSERT_TRUE(journal.ok()) << journal.error().message;
    Status err = journal->append(JournalRecord{1, "网关", "10.0.0.5:1", "2025-03-07 08:01:00", 1, 2});
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind, ErrorKind::DiskFull);
    EXPECT_EQ(err->code, ENOSPC);
    EXPECT_EQ(err->message, "write " + base + ".0: No space left on device");
}

}  // namespace
