// The uplink's backlog: the committed readings after an id, a page at a time, read
// on the one connection of their own, which is lent out for each page. Two readers
// never share it, the queue is left to the writer, and once the store is closed a
// read fails instead of reaching a connection that is gone.
#include "store/store.h"
#include "support/harness.h"

#include <atomic>
#include <gtest/gtest.h>
#include <optional>
#include <thread>
#include <vector>

using namespace sensor;

namespace {

PendingReading reading(int n) {
    return {"gw", "10.0.0.5:" + std::to_string(n % 2 + 1), "2025-03-07 08:00:" + std::to_string(10 + n), 20.0 + n, 50};
}

std::vector<long long> idsOf(const std::vector<StoredReading>& rows) {
    std::vector<long long> ids;
    for (const StoredReading& r : rows) ids.push_back(r.id);
    return ids;
}

TEST(Backlog, PagesTheCommittedReadingsInIdOrderOneReaderAtATimeAndFailsOnceClosed) {
    TempDir dir;
    auto opened = Store::open(StoreOptions{.path = dir.file("data.db")});
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    Store& store = *opened.value();
    Readings& readings = store.readings();
    for (int n = 0; n < 5; ++n) readings.append(reading(n));
    readings.commit();
    readings.append(reading(5));  // queued: the backlog does not commit it

    struct Page {
        long long after;
        size_t limit;
        std::vector<long long> ids;
    };
    for (const Page& p : {Page{0, 10, {1, 2, 3, 4, 5}}, Page{0, 2, {1, 2}}, Page{2, 2, {3, 4}}, Page{4, 10, {5}},
                          Page{5, 10, {}}}) {
        auto rows = readings.storedAfter(p.after, p.limit);
        ASSERT_TRUE(rows.ok()) << rows.error().message;
        EXPECT_EQ(idsOf(*rows), p.ids) << "after " << p.after << ", at most " << p.limit;
    }
    auto first = readings.storedAfter(2, 1);
    ASSERT_TRUE(first.ok() && first->size() == 1);
    EXPECT_EQ(first->front().sensorKey, "10.0.0.5:1");
    EXPECT_EQ(first->front().timestamp, "2025-03-07 08:00:12");
    EXPECT_EQ(first->front().temperature, 22.0);
    EXPECT_EQ(first->front().humidity, 50.0);

    // Readers on two threads, the queued reading committed, while the main thread
    // closes the store: each page they get is whole, none fails before the close, and
    // close waits for the page being read.
    readings.commit();
    std::atomic<int> pages = 0;
    std::atomic<bool> wrongPage = false, closing = false, failedBeforeClose = false;
    std::vector<std::optional<Error>> ended(2);
    std::vector<std::thread> readers;
    for (size_t t = 0; t < ended.size(); ++t)
        readers.emplace_back([&, t] {
            while (true) {
                auto rows = readings.storedAfter(0, 10);
                if (!rows) {
                    if (!closing) failedBeforeClose = true;
                    ended[t] = rows.error();
                    return;
                }
                if (idsOf(*rows) != std::vector<long long>{1, 2, 3, 4, 5, 6}) wrongPage = true;
                ++pages;
            }
        });
    EXPECT_TRUE(waitUntil([&] { return pages >= 20; }));
    closing = true;
    store.close();
    for (std::thread& t : readers) t.join();
    EXPECT_FALSE(wrongPage);
    EXPECT_FALSE(failedBeforeClose);
    for (const auto& e : ended) {
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->kind, ErrorKind::Closed) << e->message;
    }
}

}  // namespace
