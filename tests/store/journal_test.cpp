// The reading journal: what a crash leaves in it is committed at the next start,
// once, whatever moment the crash hit.
#include "store/journal.h"
#include "store/store.h"
#include "support/harness.h"
#include "support/log_capture.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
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

// A journal file's bytes, its records found by the layout that store/journal.h states.
struct JournalFile {
    explicit JournalFile(std::string p) : path(std::move(p)), bytes(readFile(path)) {}
    // Each record's place, [first byte, byte after its checksum), in file order.
    std::vector<std::pair<size_t, size_t>> records() const {
        std::vector<std::pair<size_t, size_t>> places;
        for (size_t at = 16; at + 5 <= bytes.size() && static_cast<unsigned char>(bytes[at]) == 0xA5;) {
            uint32_t n = 0;
            std::memcpy(&n, bytes.data() + at + 1, 4);  // the boards and hosts are little-endian
            places.emplace_back(at, at + 9 + n);
            at += 9 + n;
        }
        return places;
    }
    // Writes the bytes back into the same file, as a crash or a bad card would leave them.
    void save() const {
        std::ofstream f(path, std::ios::binary | std::ios::in | std::ios::out);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    std::string path;
    std::string bytes;
};

// The record at index i of the file cut off after its first bytes, the rest zeros:
// the first of its pages reached the disk, the next one not.
void cutRecord(const std::string& path, size_t i) {
    JournalFile f(path);
    const auto [start, end] = f.records().at(i);
    std::fill(f.bytes.begin() + static_cast<long>(start + 12), f.bytes.begin() + static_cast<long>(end), '\0');
    f.save();
}

// One character of the record's sensor key changed, as a bit flip on the card would.
void changeKey(const std::string& path, size_t i, const std::string& key) {
    JournalFile f(path);
    const auto [start, end] = f.records().at(i);
    const size_t at = f.bytes.find(key, start);
    ASSERT_LT(at, end) << key;
    f.bytes[at + key.size() - 1] ^= 0x01;
    f.save();
}

std::string oldLine(uint64_t seq, const PendingReading& r) {
    return "[" + std::to_string(seq) + ",\"" + r.sensorKey + "\",\"" + r.timestamp + "\"," +
           std::to_string(static_cast<int>(r.temperature)) + "," + "50.5,\"" + r.gateway + "\"]\n";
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
    std::vector<std::string> lines;  // logged at the next start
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
         rowsOf({0, 1, 2}), {"已由读数日志恢复 3 条上次未提交的读数"}},
        {"readings after a commit",
         [](Store& s, const TempDir&) {
             for (int n : {0, 1}) s.readings().append(reading(n));
             s.readings().commit();
             for (int n : {2, 3, 4}) s.readings().append(reading(n));
         },
         rowsOf({0, 1, 2, 3, 4}), {"已由读数日志恢复 3 条上次未提交的读数"}},
        {"a commit whose journal was not yet emptied",
         [&](Store& s, const TempDir& d) {
             for (int n : {0, 1}) s.readings().append(reading(n));
             copyJournal(d, "");
             s.readings().commit();
             restoreJournal(d, "");
         },
         rowsOf({0, 1}), {}},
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
         rowsOf({0, 1, 2, 3}), {"已由读数日志恢复 1 条上次未提交的读数"}},
        {"a record cut off by the crash",
         [](Store& s, const TempDir& d) {
             for (int n : {0, 1, 2}) s.readings().append(reading(n));
             cutRecord(d.file("data.db-readings.0"), 2);
         },
         rowsOf({0, 1}), {"读数日志中 1 条记录已损坏，未恢复", "已由读数日志恢复 2 条上次未提交的读数"}},
        {"a record changed amid others",
         [](Store& s, const TempDir& d) {
             for (int n : {0, 1, 2, 3}) s.readings().append(reading(n));
             changeKey(d.file("data.db-readings.0"), 1, reading(1).sensorKey);
         },
         rowsOf({0, 2, 3}), {"读数日志中 1 条记录已损坏，未恢复", "已由读数日志恢复 3 条上次未提交的读数"}},
        {"a record changed in the file that a commit made active",
         [](Store& s, const TempDir& d) {
             for (int n : {0, 1}) s.readings().append(reading(n));
             s.readings().commit();
             for (int n : {2, 3}) s.readings().append(reading(n));
             changeKey(d.file("data.db-readings.1"), 1, reading(3).sensorKey);
         },
         rowsOf({0, 1, 2}), {"读数日志中 1 条记录已损坏，未恢复", "已由读数日志恢复 1 条上次未提交的读数"}},
        {"a journal of the earlier format, a line of it garbage",
         [](Store&, const TempDir& d) {
             d.write("data.db-readings.0", oldLine(1, reading(0)) + "garbage\n" + oldLine(2, reading(1)));
             d.write("data.db-readings.1", oldLine(3, reading(2)));
         },
         rowsOf({0, 1, 2}), {"读数日志中 1 条记录已损坏，未恢复", "已由读数日志恢复 3 条上次未提交的读数"}},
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
        EXPECT_EQ(log.lines(), c.lines);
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

// A record as the tests write it: seq names it; n below 13 makes it longer, so that
// the first lap of a file reaches beyond the second.
JournalRecord record(uint64_t n) {
    const std::string key = n < 13 ? "serial:/dev/ttyUSB0:" + std::to_string(n) : "10.0.0.5:" + std::to_string(n);
    return {n, "网关", key, "2025-03-07 08:00:" + std::to_string(10 + n), 20.0 + static_cast<double>(n) / 8, 50.5};
}

std::vector<uint64_t> seqsOf(const std::vector<JournalRecord>& records) {
    std::vector<uint64_t> seqs;
    for (const auto& r : records) seqs.push_back(r.seq);
    return seqs;
}

std::vector<uint64_t> range(uint64_t first, uint64_t last, std::initializer_list<uint64_t> without = {}) {
    std::vector<uint64_t> seqs;
    for (uint64_t n = first; n <= last; ++n)
        if (std::find(without.begin(), without.end(), n) == without.end()) seqs.push_back(n);
    return seqs;
}

Journal openJournal(const std::string& base) {
    auto j = Journal::open(base);
    EXPECT_TRUE(j.ok()) << j.error().message;
    return j.ok() ? std::move(j.value()) : Journal();
}

// The bytes of the record as its file's first lap holds it.
std::string firstLapBytes(const JournalRecord& r) {
    TempDir scratch;
    Journal j = openJournal(scratch.file("j"));
    EXPECT_FALSE(j.append(r));
    JournalFile f(scratch.file("j.0"));
    const auto [start, end] = f.records().at(0);
    return f.bytes.substr(start, end - start);
}

TEST(JournalRecords, NamesOfAnyKindAndEveryDoubleRoundTrip) {
    TempDir dir;
    const std::vector<std::string> names{"网关", "a\"b\\c", "line\nbreak\ttab", "", std::string("nul\0in", 6), "\x01\xff"};
    const std::vector<double> values{-18.299999999999997, 100, 0.1, -0.0, 5e-324, 1.7976931348623157e308};
    std::vector<JournalRecord> written;
    {
        Journal j = openJournal(dir.file("j"));
        for (size_t i = 0; i < names.size(); ++i) {
            written.push_back({18446744073709551615ull - names.size() + i, names[i], names[i] + ":7", names[i],
                               values[i], values[(i + 1) % values.size()]});
            ASSERT_FALSE(j.append(written.back()));
        }
    }
    auto read = openJournal(dir.file("j")).readAll();
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_EQ(read->records, written);
    EXPECT_EQ(read->damaged, 0u);
    for (size_t i = 0; i < written.size(); ++i)  // -0.0 == 0.0: the bits tell them apart
        EXPECT_EQ(std::bit_cast<uint64_t>(read->records[i].temperature), std::bit_cast<uint64_t>(values[i]));
}

// Each case damages the files as a crash or a worn card would; the journal then
// reads every record left whole, invents or doubles none, and counts each damaged one.
struct DamageCase {
    std::string name;
    // files[0] and files[1]: the bytes of .0 and .1; before: .0 as its first lap left it.
    std::function<void(JournalFile (&files)[2], const std::string& before)> damage;
    std::vector<uint64_t> seqs;
    size_t damaged;
};

TEST(JournalRecords, DamageIsCountedAndNothingInvented) {
    const auto recordOf = [](JournalFile& f, size_t i) { return f.records().at(i); };
    const std::vector<DamageCase> cases{
        {"nothing damaged: the earlier lap behind the end is not read", [](auto&, const auto&) {}, range(13, 20), 0},
        {"the last record cut off, zeros behind it",
         [&](auto& f, const auto&) {
             const auto [start, end] = recordOf(f[0], 5);
             std::fill(f[0].bytes.begin() + static_cast<long>(start + 12), f[0].bytes.begin() + static_cast<long>(end + 1),
                       '\0');
         },
         range(13, 19), 1},
        {"the last record cut off, the earlier lap's bytes behind it",
         [&](auto& f, const std::string& before) {
             const auto [start, end] = recordOf(f[0], 5);
             f[0].bytes.replace(start + 12, before.size() - start - 12, before.substr(start + 12));
         },
         range(13, 19), 1},
        {"a record written twice",
         [&](auto& f, const auto&) {
             const auto [start, end] = recordOf(f[0], 2);
             f[0].bytes.insert(end, f[0].bytes.substr(start, end - start));
         },
         range(13, 20), 0},
        {"a record written twice, once in each file",
         [&](auto& f, const auto&) { f[1].bytes.insert(recordOf(f[1], 1).second, firstLapBytes(record(17))); },
         range(13, 20), 0},
        {"another record under a number already used",
         [&](auto& f, const auto&) {
             JournalRecord other = record(17);
             other.temperature = -40;
             f[1].bytes.insert(recordOf(f[1], 1).second, firstLapBytes(other));
         },
         range(13, 20), 1},
        {"a changed value",
         [&](auto& f, const auto&) {
             const double t = record(16).temperature;
             const size_t at = f[0].bytes.find(std::string(reinterpret_cast<const char*>(&t), 8));
             ASSERT_LT(at, recordOf(f[0], 1).second);
             f[0].bytes[at + 6] ^= 0x04;
         },
         range(13, 20, {16}), 1},
        {"a changed key",
         [&](auto& f, const auto&) {
             const size_t at = f[0].bytes.find("10.0.0.5:18");
             f[0].bytes[at + 10] = '9';
         },
         range(13, 20, {18}), 1},
        {"a changed sequence number",
         [&](auto& f, const auto&) { f[0].bytes[recordOf(f[0], 4).first + 5] ^= 0x01; }, range(13, 20, {19}), 1},
        {"a line of garbage between two records",
         [&](auto& f, const auto&) { f[0].bytes.insert(recordOf(f[0], 2).first, "garbage line\n"); }, range(13, 20),
         1},
        {"garbage over the start of a record",
         [&](auto& f, const auto&) { f[0].bytes.replace(recordOf(f[0], 3).first, 16, std::string(16, '\x5a')); },
         range(13, 20, {18}), 1},
        {"garbage in place of the lap's end",
         [&](auto& f, const auto&) { f[0].bytes.replace(recordOf(f[0], 5).second, 7, "garbage"); }, range(13, 20), 1},
        {"a damaged record in each file",
         [&](auto& f, const auto&) {
             f[0].bytes[recordOf(f[0], 0).first + 30] ^= 0x10;
             f[1].bytes[recordOf(f[1], 0).first + 30] ^= 0x10;
         },
         range(14, 20, {15}), 2},
    };
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string base = dir.file("j");
        std::string before;
        {
            Journal j = openJournal(base);
            for (uint64_t n = 1; n <= 12; ++n) ASSERT_FALSE(j.append(record(n)));
            before = readFile(base + ".0");
            j.switchFiles();
            for (uint64_t n = 13; n <= 14; ++n) ASSERT_FALSE(j.append(record(n)));
            ASSERT_FALSE(j.emptyInactive());
            j.switchFiles();
            for (uint64_t n = 15; n <= 20; ++n) ASSERT_FALSE(j.append(record(n)));
        }
        JournalFile files[2] = {JournalFile(base + ".0"), JournalFile(base + ".1")};
        c.damage(files, before);
        for (const JournalFile& f : files) f.save();
        Journal j = openJournal(base);
        auto read = j.readAll();
        ASSERT_TRUE(read.ok()) << read.error().message;
        EXPECT_EQ(seqsOf(read->records), c.seqs);
        for (const JournalRecord& r : read->records) EXPECT_EQ(r, record(r.seq));
        EXPECT_EQ(read->damaged, c.damaged);
        // The next record takes the place of what could not be read, and reads.
        ASSERT_FALSE(j.append(record(21)));
        auto again = openJournal(base).readAll();
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(again->records.back(), record(21));
    }
}

// A journal that the earlier version left (a JSON array per line, written with
// O_APPEND) is read once, its lines that are no record counted, and then written
// in the new format with its records.
TEST(JournalRecords, AJournalOfTheEarlierFormatIsConverted) {
    TempDir dir;
    const std::string base = dir.file("j");
    dir.write("j.0", "[7,\"10.0.0.5:1\",\"2025-03-07 08:00:10\",20.5,50.5,\"网关\"]\n"
                     "not a record\n"
                     "[8,\"10.0.0.5:2\",\"2025-03-07 08:00:11\",-3,51,\"gw \\\"a\\\"\\n\"]\n"
                     "[9,\"10.0.0.5:3\",\"2025-03-07 08:0");
    dir.write("j.1", "[6,\"k\",\"t\",1e-3,2,\"\\u7f51\"]\n");
    const std::vector<JournalRecord> old{{6, "网", "k", "t", 0.001, 2},
                                         {7, "网关", "10.0.0.5:1", "2025-03-07 08:00:10", 20.5, 50.5},
                                         {8, "gw \"a\"\n", "10.0.0.5:2", "2025-03-07 08:00:11", -3, 51}};
    {
        Journal j = openJournal(base);
        auto read = j.readAll();
        ASSERT_TRUE(read.ok()) << read.error().message;
        EXPECT_EQ(read->records, old);
        EXPECT_EQ(read->damaged, 2u) << "the line of text and the line cut off";
        for (const char* f : {"j.0", "j.1"}) EXPECT_EQ(readFile(dir.file(f)).substr(0, 8), "snsrjrnl") << f;
        ASSERT_FALSE(j.append(record(10)));
    }
    auto read = openJournal(base).readAll();
    ASSERT_TRUE(read.ok());
    std::vector<JournalRecord> expected = old;
    expected.push_back(record(10));
    EXPECT_EQ(read->records, expected);
    EXPECT_EQ(read->damaged, 0u);
}

// Laps longer than the files were made for, from several threads at once: the files
// grow while the threads append, and every record is read back once.
TEST(JournalRecords, AppendsFromSeveralThreadsGrowTheFiles) {
    TempDir dir;
    const std::string base = dir.file("j");
    const uint64_t threads = 4, each = 1500;
    const auto sizeOf = [&] { return std::filesystem::file_size(base + ".0"); };
    {
        Journal j = openJournal(base);
        const auto created = sizeOf();
        std::vector<std::thread> appenders;
        for (uint64_t t = 0; t < threads; ++t)
            appenders.emplace_back([&, t] {
                for (uint64_t i = 0; i < each; ++i) EXPECT_FALSE(j.append(record(100 + t * each + i)));
            });
        for (auto& a : appenders) a.join();
        EXPECT_GE(sizeOf(), 4 * created) << "grown at least twice";
        auto read = j.readAll();
        ASSERT_TRUE(read.ok());
        EXPECT_EQ(seqsOf(read->records), range(100, 100 + threads * each - 1));
        EXPECT_EQ(read->damaged, 0u);
    }
    Journal j = openJournal(base);
    ASSERT_FALSE(j.append(record(99)));
    auto read = j.readAll();
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(seqsOf(read->records), range(99, 100 + threads * each - 1));
    for (const JournalRecord& r : read->records) EXPECT_EQ(r, record(r.seq));
}

// The files are made whole at their creation: appending, syncing, switching and
// emptying change neither their size nor their blocks, so a sync writes no metadata.
TEST(JournalRecords, WritingInPlaceChangesNoSizeNorBlocks) {
    TempDir dir;
    const std::string base = dir.file("j");
    Journal j = openJournal(base);
    const auto statOf = [&](const char* end) {
        struct stat st {};
        EXPECT_EQ(::stat((base + end).c_str(), &st), 0);
        return std::pair{st.st_size, st.st_blocks};
    };
    const auto created0 = statOf(".0"), created1 = statOf(".1");
    uint64_t n = 1;
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 50; ++i) ASSERT_FALSE(j.append(record(n++)));
        ASSERT_FALSE(j.sync());
        j.switchFiles();
        ASSERT_FALSE(j.emptyInactive());
        EXPECT_EQ(statOf(".0"), created0);
        EXPECT_EQ(statOf(".1"), created1);
    }
    for (int i = 0; i < 5; ++i) ASSERT_FALSE(j.append(record(n++)));
    ASSERT_FALSE(j.sync());
    auto read = openJournal(base).readAll();
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(seqsOf(read->records), range(n - 5, n - 1)) << "emptied laps are not read";
    EXPECT_EQ(read->damaged, 0u);
}

// A full disk, as /dev/full is one: a journal file cannot be made, told as DiskFull
// with the file's path.
TEST(JournalRecords, AFullDiskIsToldAsSuch) {
    TempDir dir;
    const std::string base = dir.file("journal");
    std::filesystem::create_symlink("/dev/full", base + ".0");
    auto journal = Journal::open(base);
    ASSERT_FALSE(journal.ok());
    EXPECT_EQ(journal.error().kind, ErrorKind::DiskFull);
    EXPECT_EQ(journal.error().code, ENOSPC);
    EXPECT_EQ(journal.error().message, "write " + base + ".0: No space left on device");
}
}  // namespace
