/*
 * Serves the uplink from the stored readings: one read-only connection, opened at its first use
 * and lent to one caller at a time, pages through readings in id order after a given id, while the
 * reader pool answers the saved upload position and newest id. The follower, the queue's oldest
 * sequence and the position to save share the queue's lock.
 */
#include "store/schema.h"
#include "store/store.h"

#include "core/format.h"

#include <cstdlib>
#include <utility>

namespace sensor {

namespace {

// The page cache of the backlog's connection: rows are read once, in the order of the table.
constexpr int forwardCacheKiB = 256;

}  // namespace

void Store::follow(ReadingFollower follower) {
    std::lock_guard lock(queueMutex_);
    follower_ = std::move(follower);
}

Result<std::vector<StoredReading>> Store::readingsAfter(long long after, size_t limit) {
    std::optional<Connection> c;
    {
        std::unique_lock lock(forwardMutex_);
        forwardFree_.wait(lock, [&] { return !forwardLent_; });
        {
            std::lock_guard closing(readerMutex_);
            // Checked after the wait, so a call that waited fails once the readers are closed.
            if (readersClosed_) return closedError();
        }
        // Empty at the first use or after a failed open; it is then opened below, outside the
        // lock.
        c = std::exchange(forwardReader_, std::nullopt);
        forwardLent_ = true;
    }
    // The connection comes back however the query ends; close() waits for it.
    struct GiveBack {
        Store& s;
        std::optional<Connection>& c;
        ~GiveBack() {
            std::lock_guard lock(s.forwardMutex_);
            // An empty one goes back too, so a failed open is tried again at the next call.
            s.forwardReader_ = std::move(c);
            s.forwardLent_ = false;
            s.forwardFree_.notify_all();
        }
    } giveBack{*this, c};
    if (!c) {
        auto opened = Connection::open(options_.path, true);
        if (!opened) return opened.error();
        // A negative size counts KiB: -256 asks for 256 KiB.
        opened->exec(format("PRAGMA cache_size=-%d", forwardCacheKiB));
        c = std::move(opened.value());
    }
    std::vector<StoredReading> rows;
    Status err = c->query(
        "SELECT id, sensor_key, timestamp, temperature, humidity FROM sensor_data WHERE id > ? ORDER BY id LIMIT ?",
        {after, static_cast<long long>(limit)},
        [&](const SqlRow& r) { rows.push_back({r.integer(0), r.text(1), r.text(2), r.optNumber(3), r.optNumber(4)}); });
    if (err) return *err;
    return rows;
}

Result<std::optional<long long>> Store::uplinkCursor() {
    std::optional<long long> cursor;
    Status err = withReader(
        [&](Connection& c) -> Status {
            auto text = c.scalarText("SELECT reading_id FROM uplink_cursor WHERE id = 1");
            if (!text) return text.error();
            // No row leaves the cursor empty; text that is not a number reads as 0.
            if (*text) cursor = std::strtoll((*text)->c_str(), nullptr, 10);
            return {};
        },
        false);
    if (err) return *err;
    return Result<std::optional<long long>>(cursor);
}

Result<long long> Store::newestReadingId() {
    long long newest = 0;
    Status err = withReader(
        [&](Connection& c) -> Status {
            // An empty table gives 0.
            auto text = c.scalarText("SELECT coalesce(max(id), 0) FROM sensor_data");
            if (!text) return text.error();
            newest = std::strtoll(text->value_or("0").c_str(), nullptr, 10);
            return {};
        },
        false);
    if (err) return *err;
    return newest;
}

std::optional<uint64_t> Store::oldestWaitingSeq() {
    std::lock_guard lock(queueMutex_);
    if (queue_.readings.empty()) return std::nullopt;
    return queue_.readings.front().seq;
}

void Store::setUplinkCursor(long long id) {
    std::lock_guard lock(queueMutex_);
    queue_.uplinkCursor = id;
}

}  // namespace sensor
