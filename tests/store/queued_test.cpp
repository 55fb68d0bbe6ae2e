// Readings wait in the queue for a long batch: the queries of alarms, silences, the
// outbox and the audit trail leave them there, a statement or an audit row commits
// them at once, and the queries of readings answer the queued ones beside the
// stored ones, each reading once, before, during and after its commit.
#include "store/store.h"
#include "support/harness.h"

#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using namespace sensor;
using namespace std::chrono_literals;

namespace {

const std::string key = "10.0.0.5:1";

class Queued : public ::testing::Test {
protected:
    void SetUp() override { open({}); }
    void open(StoreOptions options) {
        options.path = dir.file("data.db");
        store.reset();
        auto opened = Store::open(options);
        ASSERT_TRUE(opened) << opened.error().message;
        store = std::move(opened.value());
    }
    // A reading of the sensor taken minutesAgo.
    void append(int minutesAgo, const std::string& sensor = key) {
        store->readings().append(
            {"网关", sensor, timestampText(now - std::chrono::minutes(minutesAgo)), 20.0 + minutesAgo, 50});
    }
    long storedRows() { return std::stol(queryColumn(dir.file("data.db"), "SELECT count(*) FROM sensor_data").at(0)); }

    const WallTime now = nowInstant().wall;  // the readings are taken before it
    TempDir dir;
    std::unique_ptr<Store> store;
};

TEST_F(Queued, QueriesOfAlarmsOutboxAndAuditLeaveTheReadingsQueued) {
    for (int m : {3, 2, 1}) append(m);
    const std::vector<std::pair<const char*, std::function<bool()>>> queries{
        {"latest alarms", [&] { return store->alarmLog().latest(key).ok(); }},
        {"alarm by id", [&] { return store->alarmLog().byId(1).ok(); }},
        {"silences", [&] { return store->alarmLog().silences().ok(); }},
        {"outbox", [&] { return store->outbox().waiting("mail", 10).ok(); }},
        {"audit trail", [&] { return store->records().trail(10).ok(); }},
        {"recent readings", [&] { return store->history().recent(key).ok(); }},
        {"a day's readings", [&] { return store->history().day(key, timestampText(now).substr(0, 10)).ok(); }},
        {"two days of readings", [&] { return store->history().range(key, 2).ok(); }},
        {"a silence set", [&] { return !store->alarmLog().setSilence({key, "2099-01-01 00:00:00", "", "admin"}); }},
    };
    for (const auto& [name, query] : queries) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(query());
        EXPECT_EQ(storedRows(), 0);
    }
    store->readings().commit();
    EXPECT_EQ(storedRows(), 3);
}

TEST_F(Queued, AQueuedStatementOrAuditRowIsCommittedWithTheReadingsBeforeAQuery) {
    append(2);
    auto row = std::make_shared<std::optional<long long>>();
    store->alarmLog().openAlarm(row, key, "temperature_high", 30, 31.5, timestampText(nowInstant().wall));
    auto latest = store->alarmLog().latest(key);
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->size(), 1u) << "the query sees the row queued before it";
    EXPECT_EQ(storedRows(), 1);

    append(1);
    store->records().audit({timestampText(nowInstant().wall), "admin", "sensor-settings", key, "{}"});
    auto trail = store->records().trail(10);
    ASSERT_TRUE(trail);
    EXPECT_EQ(trail->size(), 1u);
    EXPECT_EQ(storedRows(), 2);
}

TEST_F(Queued, TheWriterCommitsAStatementAtOnceAndReadingsByAgeOrCount) {
    open({.maxQueuedReadings = 5});
    std::mutex m;
    std::vector<size_t> batches;
    store->readings().follow({{}, [&](const std::vector<CommittedReading>& stored) {
                                  std::lock_guard lock(m);
                                  batches.push_back(stored.size());
                              }});
    auto batchesSoFar = [&] {
        std::lock_guard lock(m);
        return batches;
    };
    std::jthread writer([&](std::stop_token stop) { store->readings().runWriter(stop); });
    // Each full queue is a batch; the two readings left wait for their age (300 s).
    for (size_t full = 1; full <= 2; ++full) {
        for (int i = 0; i < 5; ++i) append(i);
        ASSERT_TRUE(waitUntil([&] { return batchesSoFar().size() == full; }));
    }
    append(5);
    append(6);
    EXPECT_EQ(batchesSoFar(), (std::vector<size_t>{5, 5}));
    store->records().audit({timestampText(nowInstant().wall), "admin", "sensor-settings", key, "{}"});
    ASSERT_TRUE(waitUntil([&] { return batchesSoFar().size() == 3; }));
    EXPECT_EQ(batchesSoFar(), (std::vector<size_t>{5, 5, 2}));
    writer.request_stop();
    writer.join();
    EXPECT_EQ(storedRows(), 12);
}

// The times of a series, to compare with the readings taken.
std::vector<std::string> timesOf(Result<Series> s) { return s ? s->timestamps : std::vector<std::string>{"error"}; }

TEST_F(Queued, AReadingIsAnsweredOnceBeforeAndAfterItsCommitInTimeOrder) {
    // Taken 50 minutes ago down to 10, every 10 minutes; another sensor's beside them.
    std::vector<std::string> taken;
    auto takeUpTo = [&](int from, int to) {
        for (int m = from; m >= to; m -= 10) {
            append(m);
            append(m, "10.0.0.5:2");
            taken.push_back(timestampText(now - std::chrono::minutes(m)));
        }
    };
    const std::string today = timestampText(now).substr(0, 10);
    const std::vector<std::pair<const char*, std::function<Result<Series>()>>> queries{
        {"recent", [&] { return store->history().recent(key); }},
        {"recent since long ago", [&] { return store->history().recent(key, "2000-01-01 00:00:00"); }},
        {"one day", [&] { return store->history().range(key, 1); }},
        {"two days", [&] { return store->history().range(key, 2); }},
    };
    auto check = [&](const char* state, const std::vector<std::string>& expected) {
        for (const auto& [name, query] : queries) {
            SCOPED_TRACE(std::string(state) + ", " + name);
            EXPECT_EQ(timesOf(query()), expected);
        }
        // The day may have begun within the last 50 minutes.
        std::vector<std::string> ofToday;
        for (const std::string& t : expected)
            if (t.starts_with(today)) ofToday.push_back(t);
        SCOPED_TRACE(state);
        EXPECT_EQ(timesOf(store->history().day(key, today)), ofToday);
    };
    takeUpTo(50, 40);
    check("queued", taken);
    store->readings().commit();
    takeUpTo(30, 10);
    check("partly committed", taken);
    store->readings().commit();
    check("committed", taken);
    // With after, only those later than it.
    EXPECT_EQ(timesOf(store->history().recent(key, taken[3])), (std::vector<std::string>{taken[4]}));
}

TEST_F(Queued, AReadingCommittedBetweenTheSnapshotAndTheQueryIsAnsweredOnce) {
    append(20);
    store->readings().commit();
    append(10);
    const std::vector<std::string> taken{timestampText(now - 20min), timestampText(now - 10min)};
    // Once the snapshot is taken, the writer commits the queued reading before the
    // query reads: the snapshot does not have it, the copy of the queue does.
    store->readings().onReadingsSnapshot([&] { store->readings().commit(); });
    EXPECT_EQ(timesOf(store->history().recent(key)), taken);
    EXPECT_EQ(storedRows(), 2);
    EXPECT_EQ(timesOf(store->history().recent(key)), taken);
}

TEST(Durability, TheWriterSyncsEachCommit) {
    TempDir dir;
    auto db = Database::open(StoreOptions{.path = dir.file("data.db")});
    ASSERT_TRUE(db) << db.error().message;
    auto w = db.value()->writer();
    EXPECT_EQ(w->scalarText("PRAGMA journal_mode").value(), "wal");
    EXPECT_EQ(w->scalarText("PRAGMA synchronous").value(), "2") << "FULL";
}

}  // namespace
