// The records kept for audits: which readings are kept, the hash chains that show
// any row another program edits, inserts or deletes, the retention that removes a
// prefix of the chain and says so, and the kept readings where the raw ones are gone.
#include "core/clock.h"
#include "core/format.h"
#include "store/chain.h"
#include "store/store.h"
#include "support/harness.h"
#include "support/log_capture.h"

#include <filesystem>
#include <gtest/gtest.h>

using namespace sensor;

namespace {

// Same as the other tests' helper, with the record retention in days as a parameter; it returns
// null after a non-fatal failure.
std::unique_ptr<Store> openStore(const TempDir& dir, long recordDays = 1830) {
    auto opened = Store::open(StoreOptions{.path = dir.file("data.db"), .recordRetentionDays = recordDays});
    if (!opened) ADD_FAILURE() << opened.error().message;
    return opened ? std::move(opened.value()) : nullptr;
}

// Queues a reading with humidity 50; nothing reaches the file or the kept records until commit.
void append(Store& store, const std::string& key, const std::string& time, double t) {
    store.readings().append(PendingReading{"gw", key, time, t, 50});
}

// The kept_reading rows in id order as text; a temperature stored as 20 shows as 20.0.
std::vector<std::string> kept(const TempDir& dir) {
    return queryColumn(dir.file("data.db"),
                       "SELECT sensor_key || ' ' || timestamp || ' ' || temperature FROM kept_reading ORDER BY id");
}

// Every reading of a day, every 10 minutes from 08:00 to 09:50.
std::vector<std::string> morning(const std::string& day) {
    // Twelve times, from 08:00 to 09:50 in 10-minute steps.
    std::vector<std::string> times;
    for (int h : {8, 9})
        for (int m = 0; m < 60; m += 10) times.push_back(day + format(" %02d:%02d:00", h, m));
    return times;
}

// On a failed open or check it records a failure and returns an empty list, so a loop over the
// result checks nothing; the tamper test guards this with its found flag.
std::vector<ChainCheck> verify(const std::string& path) {
    auto c = Connection::open(path, true);
    EXPECT_TRUE(c.ok());
    auto checks = verifyChains(c.value());
    EXPECT_TRUE(checks.ok()) << (checks.ok() ? "" : checks.error().message);
    return checks.ok() ? checks.value() : std::vector<ChainCheck>{};
}

}  // namespace

TEST(KeptReadings, OnePerHalfHourAndEveryOneWhileAnAlarmIsOpen) {
    TempDir dir;
    auto store = openStore(dir);
    for (const std::string& t : morning("2026-12-15")) append(*store, "10.0.0.5:1", t, 20);
    store->readings().commit();
    // Of the twelve readings 10 minutes apart, only the first of each half hour is kept: 08:00,
    // 08:30, 09:00 and 09:30.
    EXPECT_EQ(kept(dir), (std::vector<std::string>{"10.0.0.5:1 2026-12-15 08:00:00 20.0",
                                                   "10.0.0.5:1 2026-12-15 08:30:00 20.0",
                                                   "10.0.0.5:1 2026-12-15 09:00:00 20.0",
                                                   "10.0.0.5:1 2026-12-15 09:30:00 20.0"}));

    auto row = std::make_shared<std::optional<long long>>();
    store->alarmLog().openAlarm(row, "10.0.0.5:1", "temperature_high", 30, 31, "2026-12-16 08:00:00");
    store->readings().commit();
    // Sensor 2 has no alarm; its 08:00 reading is kept only as the first of its half hour.
    append(*store, "10.0.0.5:2", "2026-12-16 08:00:00", 20);  // another sensor, no alarm
    // All three sensor 1 readings within 20 s are kept, because its alarm is open.
    for (const char* t : {"2026-12-16 08:00:00", "2026-12-16 08:00:10", "2026-12-16 08:00:20"})
        append(*store, "10.0.0.5:1", t, 31);
    store->readings().commit();
    store->alarmLog().closeAlarm(row, "2026-12-16 08:00:25", 25);
    store->readings().commit();
    // Once the alarm is closed, 08:00:30 falls in the half hour already kept at 08:00:00 for both
    // sensors, so neither is kept.
    append(*store, "10.0.0.5:1", "2026-12-16 08:00:30", 29);
    append(*store, "10.0.0.5:2", "2026-12-16 08:00:30", 20);
    store->readings().commit();
    const auto rows = kept(dir);
    // 8 rows: the 4 of the first day, sensor 2's 08:00, and sensor 1's three readings during the
    // alarm.
    ASSERT_EQ(rows.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(rows.begin() + 4, rows.end()),
              (std::vector<std::string>{"10.0.0.5:2 2026-12-16 08:00:00 20.0", "10.0.0.5:1 2026-12-16 08:00:00 31.0",
                                        "10.0.0.5:1 2026-12-16 08:00:10 31.0", "10.0.0.5:1 2026-12-16 08:00:20 31.0"}));

    // A restart goes on from the half hours kept.
    store.reset();
    store = openStore(dir);
    // After the restart, 08:10 falls in the half hour of the kept 08:00 reading and is dropped,
    // while 08:30 starts a new half hour. That gives 9 rows, so the last kept time per sensor
    // comes from the file, not from the earlier run.
    append(*store, "10.0.0.5:1", "2026-12-16 08:10:00", 20);
    append(*store, "10.0.0.5:1", "2026-12-16 08:30:00", 20);
    store->readings().commit();
    EXPECT_EQ(kept(dir).back(), "10.0.0.5:1 2026-12-16 08:30:00 20.0");
    EXPECT_EQ(kept(dir).size(), 9u);
    for (const ChainCheck& c : verify(dir.file("data.db"))) EXPECT_EQ(c.problem, "") << c.table;
}

TEST(RecordChains, AnySingleRowChangeByAnotherProgramIsFound) {
    TempDir dir;
    {
        // The store is closed at the end of the block, so the file can be copied and checked as it
        // is on disk.
        auto store = openStore(dir);
        for (const std::string& t : morning("2026-12-15")) append(*store, "10.0.0.5:1", t, 20);
        for (int i = 1; i <= 4; ++i)
            store->records().audit({sensor::format("2026-12-15 10:00:0%d", i), "admin", "sensor-settings", "10.0.0.5:1",
                                    sensor::format(R"({"temp_high":[30,%d]})", 30 + i)});
        store->readings().commit();
    }
    const std::string original = dir.file("data.db");
    auto intact = verify(original);
    // One check per chain, each with 4 rows: the four audit entries and the four half-hour
    // readings of the morning.
    ASSERT_EQ(intact.size(), 2u);
    EXPECT_EQ(intact[0].rows, 4);
    EXPECT_EQ(intact[1].rows, 4);
    EXPECT_EQ(intact[0].problem + intact[1].problem, "");

    // A row with the hash that the chain would give it, as a program that knows the rule would write it.
    const std::string forged = chainHash(queryColumn(original, "SELECT hash FROM kept_reading WHERE id = 4").at(0),
                                         keptContent(5, "10.0.0.5:1", "2026-12-15 10:00:00", 20.0, 50.0));
    // brokenAt is the id that verifyChains must report for the tampered table, for example 2 when
    // row 1 is deleted, since row 2 no longer links to a start, and 4 when the last row is
    // deleted.
    struct Case {
        std::string name, sql, table;
        long long brokenAt;
    } cases[] = {
        {"reading edited", "UPDATE kept_reading SET temperature = 2 WHERE id = 2", "kept_reading", 2},
        {"reading time edited", "UPDATE kept_reading SET timestamp = '2026-12-15 08:31:00' WHERE id = 2",
         "kept_reading", 2},
        {"hash replaced", "UPDATE kept_reading SET hash = substr(hash, 2) || '0' WHERE id = 3", "kept_reading", 3},
        {"first reading deleted", "DELETE FROM kept_reading WHERE id = 1", "kept_reading", 2},
        {"middle reading deleted", "DELETE FROM kept_reading WHERE id = 2", "kept_reading", 3},
        {"last reading deleted", "DELETE FROM kept_reading WHERE id = 4", "kept_reading", 4},
        {"reading added at the end",
         "INSERT INTO kept_reading VALUES (5, '10.0.0.5:1', '2026-12-15 10:00:00', 20, 50, 'x')", "kept_reading", 5},
        {"reading added with a forged hash",
         "INSERT INTO kept_reading VALUES (5, '10.0.0.5:1', '2026-12-15 10:00:00', 20, 50, '" + forged + "')",
         "kept_reading", 5},
        {"reading added before the first", "INSERT INTO kept_reading VALUES (0, 'k', '2026-12-15 07:00:00', 1, 1, 'x')",
         "kept_reading", 0},
        {"audit actor edited", "UPDATE audit_log SET actor = 'nobody' WHERE id = 3", "audit_log", 3},
        {"audit detail edited", R"(UPDATE audit_log SET detail = '{"temp_high":[30,99]}' WHERE id = 1)", "audit_log", 1},
        {"audit row deleted", "DELETE FROM audit_log WHERE id = 2", "audit_log", 3},
        {"last audit row deleted", "DELETE FROM audit_log WHERE id = 4", "audit_log", 4},
        {"audit row added", "INSERT INTO audit_log VALUES (5, 't', 'a', 'b', 'c', '{}', 'x')", "audit_log", 5},
        {"chain's end moved", "UPDATE chain_state SET head_id = 3 WHERE name = 'audit_log'", "audit_log", 4},
    };
    // Each case tampers with a fresh copy of the intact file, so the changes never add up.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string copy = dir.file("tampered.db");
        std::filesystem::copy_file(original, copy, std::filesystem::copy_options::overwrite_existing);
        runSql(copy, c.sql);
        bool found = false;
        for (const ChainCheck& check : verify(copy)) {
            // A change to one table must leave the other chain reporting no problem.
            if (check.table != c.table) {
                EXPECT_EQ(check.problem, "") << check.table;
                continue;
            }
            found = true;
            EXPECT_NE(check.problem, "");
            EXPECT_EQ(check.brokenAt, c.brokenAt) << check.problem;
        }
        // This fails if the tampered table reports no check at all, for example when verify
        // returned an empty list.
        EXPECT_TRUE(found);
    }
}

TEST(RecordRetention, RemovesAPrefixOfTheChainAndRecordsIt) {
    TempDir dir;
    auto store = openStore(dir, 365);
    // The old readings lie beyond the 365 days and the recent one within them. Each of the three
    // is the first of its half hour, so kept rows 1 to 3 exist and retention removes ids 1 and 2.
    const std::string old = timestampText(nowInstant().wall - std::chrono::hours(24 * 400));
    const std::string recent = timestampText(nowInstant().wall - std::chrono::hours(24 * 40));
    append(*store, "10.0.0.5:1", old.substr(0, 10) + " 08:00:00", 20);
    append(*store, "10.0.0.5:1", old.substr(0, 10) + " 09:00:00", 21);
    append(*store, "10.0.0.5:1", recent.substr(0, 10) + " 08:00:00", 22);
    store->readings().commit();
    LogCapture log;
    store->history().cleanOldData();
    EXPECT_NE(log.text().find("已清理 2 条超过365天的保存记录"), std::string::npos) << log.text();
    EXPECT_EQ(kept(dir).size(), 1u);
    store->readings().commit();
    auto trail = store->records().trail(10);
    ASSERT_TRUE(trail.ok());
    ASSERT_FALSE(trail->empty());
    EXPECT_EQ(trail->front().entry.action, "retention");
    // The retention audit row names the removed prefix of the chain by its first and last id.
    EXPECT_NE(trail->front().entry.detail.find(R"("first_id":1,"last_id":2)"), std::string::npos);

    auto checks = store->records().verify();
    ASSERT_TRUE(checks.ok());
    for (const ChainCheck& c : checks.value()) EXPECT_EQ(c.problem, "") << c.table;
    store.reset();
    // Row 3 is now the first remaining row, yet its deletion is still found, so the chain keeps a
    // base after retention saying where it goes on.
    runSql(dir.file("data.db"), "DELETE FROM kept_reading WHERE id = 3");
    EXPECT_NE(verify(dir.file("data.db"))[1].problem, "") << "the base says where the chain goes on";
}

TEST(KeptReadings, StandInWhereTheRawReadingsAreGone) {
    TempDir dir;
    auto store = openStore(dir);
    for (const std::string& t : morning("2025-01-10")) append(*store, "10.0.0.5:1", t, 20);
    append(*store, "10.0.0.5:1", "2026-12-15 08:00:00", 25);
    store->readings().commit();
    auto before = store->history().day("10.0.0.5:1", "2025-01-10");
    ASSERT_TRUE(before.ok());
    // While the raw rows exist, the day answers all twelve of them and not the kept ones as well.
    EXPECT_EQ(before->timestamps.size(), 12u) << "raw readings only while they are there";

    runSql(dir.file("data.db"), "DELETE FROM sensor_data WHERE timestamp < '2025-02-01'");
    auto day = store->history().day("10.0.0.5:1", "2025-01-10");
    ASSERT_TRUE(day.ok());
    // With the raw rows gone, the day falls back to its four kept half-hour readings.
    EXPECT_EQ(day->timestamps, (std::vector<std::string>{"2025-01-10 08:00:00", "2025-01-10 08:30:00",
                                                         "2025-01-10 09:00:00", "2025-01-10 09:30:00"}));

    // The export is paged three rows at a time until the cursor is finished. Hour-average rows are
    // skipped, so only single readings are compared: the four kept ones of 2025 and the raw 2026
    // reading, which appears once although it is also kept.
    auto cursor = History::exportCursor("10.0.0.5:1", "2025-01-01", "2026-12-31");
    std::vector<std::string> exported;
    while (!cursor.finished()) {
        auto page = store->history().exportPage(cursor, 3);
        ASSERT_TRUE(page.ok());
        for (const auto& r : page.value())
            if (!r.hourAverage) exported.push_back(r.time);
    }
    EXPECT_EQ(exported, (std::vector<std::string>{"2025-01-10 08:00:00", "2025-01-10 08:30:00", "2025-01-10 09:00:00",
                                                  "2025-01-10 09:30:00", "2026-12-15 08:00:00"}));
}
