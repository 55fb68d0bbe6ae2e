/*
 * Holds the readings waiting to be forwarded, in order, and keeps cursor_, the id of the last
 * stored row up to which all rows are acknowledged. In Backlog, wanted() asks for pages of stored
 * rows after lastReadId_ and stored() queues them. A complete read with room left switches to
 * Joining, where appended() also queues new journal readings while the remaining rows are read.
 * join() then goes Live, or returns to Backlog when older uncommitted readings still wait.
 * committed() gives appended readings their row ids. take(), sent() and acked() move entries from
 * Waiting to Sent to Acked, and advance() pops the acknowledged front and moves the cursor.
 * Overflow and lost connections reset parts of this through fallBack() and connectionLost().
 */
#include "uplink/forward_queue.h"

#include <algorithm>

namespace sensor {

// Capacity and page size are at least 1, so wanted() never asks for zero rows; newestId_ never
// starts below the cursor.
ForwardQueue::ForwardQueue(long long cursor, long long newest, size_t capacity, size_t pageSize)
    : cursor_(cursor), capacity_(std::max<size_t>(capacity, 1)), pageSize_(std::max<size_t>(pageSize, 1)),
      lastReadId_(cursor), newestId_(std::max(cursor, newest)) {}

void ForwardQueue::appended(const JournalRecord& r, bool connected) {
    // In Backlog, new readings are not queued; only the stored reads bring readings in.
    if (mode_ == Mode::Backlog) return;
    if (size() >= capacity_) {
        fallBack();
        return;
    }
    appended_.push_back({r.seq, 0, r.sensorKey, r.timestamp, r.temperature, r.humidity,
                         connected && mode_ == Mode::Live, State::Waiting});
    // Seq of the first reading queued since Joining began; join() compares against it.
    if (!firstJoined_) firstJoined_ = r.seq;
}

void ForwardQueue::committed(const std::vector<CommittedReading>& rows) {
    for (const CommittedReading& row : rows) {
        newestId_ = std::max(newestId_, row.id);
        // -1 marks a commit without a row id. fallBack() drops such entries, and advance() pops
        // them without moving the cursor.
        if (Entry* e = find(true, static_cast<long long>(row.seq))) e->id = row.id > 0 ? row.id : -1;
    }
}

std::optional<std::pair<long long, size_t>> ForwardQueue::wanted() const {
    if (mode_ == Mode::Live) return std::nullopt;
    // Joining reads whole pages even when full; stored() handles any overflow.
    if (mode_ == Mode::Joining) return std::pair{lastReadId_, pageSize_};
    if (size() >= capacity_) return std::nullopt;
    // Backlog reads only what fits. For example, with capacity 100, 70 queued and a page of 50, it
    // asks for 30 rows after lastReadId_.
    return std::pair{lastReadId_, std::min(pageSize_, capacity_ - size())};
}

void ForwardQueue::stored(const std::vector<StoredReading>& rows, bool complete) {
    if (mode_ == Mode::Live) return;
    for (const StoredReading& row : rows) {
        lastReadId_ = std::max(lastReadId_, row.id);
        newestId_ = std::max(newestId_, row.id);
        // A reading taken while joining may be committed before this read.
        if (mode_ == Mode::Joining &&
            std::any_of(appended_.begin(), appended_.end(), [&](const Entry& e) { return e.id == row.id; }))
            continue;
        stored_.push_back({0, row.id, row.sensorKey, row.timestamp, row.temperature, row.humidity, false,
                           State::Waiting});
    }
    if (mode_ == Mode::Joining) {
        // Overflow while joining drops back to Backlog; a complete read lets join() finish.
        if (size() > capacity_) fallBack();
        else if (complete) caughtUp_ = true;
    } else if (complete && size() < capacity_) {
        mode_ = Mode::Joining;
        // Cleared so firstJoined_ records the first reading appended after this point.
        firstJoined_.reset();
        caughtUp_ = false;
    }
}

void ForwardQueue::join(std::optional<uint64_t> oldestWaiting) {
    if (mode_ != Mode::Joining || !caughtUp_) return;
    // Live when nothing waits in the journal, or when the oldest waiting reading was itself queued
    // here, so nothing older is missing.
    if (!oldestWaiting || (firstJoined_ && *oldestWaiting >= *firstJoined_)) {
        mode_ = Mode::Live;
        return;
    }
    // A commit of readings from before the join failed and they wait: read them in turn.
    appended_.clear();
    mode_ = Mode::Backlog;
}

void ForwardQueue::fallBack() {
    // Moves only the committed front, which keeps the order, and stops at the first reading
    // without a row id.
    while (!appended_.empty() && appended_.front().id != 0) {
        Entry e = std::move(appended_.front());
        appended_.pop_front();
        if (e.id < 0) continue;
        // An ack for it is looked up by seq and can no longer find it, so it must be sent again.
        if (e.state == State::Sent) e.state = State::Waiting;
        e.seq = 0;  // a row now, found by its id
        // Moves the read position past these rows so the next page does not fetch them again.
        lastReadId_ = std::max(lastReadId_, e.id);
        stored_.push_back(std::move(e));
    }
    appended_.clear();
    mode_ = Mode::Backlog;
}

ForwardQueue::Entry* ForwardQueue::find(bool appended, long long number) {
    auto& list = appended ? appended_ : stored_;
    // Assumes each list is ascending in its key, seq for appended entries and id for stored ones,
    // as insertion order gives.
    auto it = std::lower_bound(list.begin(), list.end(), number, [&](const Entry& e, long long n) {
        return (appended ? static_cast<long long>(e.seq) : e.id) < n;
    });
    if (it == list.end() || (appended ? static_cast<long long>(it->seq) : it->id) != number) return nullptr;
    return &*it;
}

ForwardItem ForwardQueue::itemOf(const Entry& e) {
    const bool appended = e.seq != 0;
    return {e.live, e.sensorKey, e.timestamp, e.temperature, e.humidity, appended,
            appended ? static_cast<long long>(e.seq) : e.id};
}

std::vector<ForwardItem> ForwardQueue::take(size_t limit, size_t& backlogBudget) {
    std::vector<ForwardItem> items;
    auto takeFrom = [&](std::deque<Entry>& list) {
        for (Entry& e : list) {
            if (items.size() >= limit) return false;
            if (e.state != State::Waiting) continue;
            // Stopping here keeps the order: nothing overtakes a reading that waits for its budget.
            if (!e.live && backlogBudget == 0) return false;
            if (!e.live) --backlogBudget;
            e.state = State::Sent;
            items.push_back(itemOf(e));
        }
        return true;
    };
    // While joining, the readings being taken wait behind the rows still to be read.
    if (takeFrom(stored_) && mode_ == Mode::Live) takeFrom(appended_);
    return items;
}

void ForwardQueue::sent(const ForwardItem& item, int mid) {
    Entry* e = find(item.appended, item.number);
    // Records the message only while the entry is still Sent, not after a reset in between.
    if (e && e->state == State::Sent) inFlight_[mid] = {item.appended, item.number};
}

bool ForwardQueue::acked(int mid) {
    auto it = inFlight_.find(mid);
    if (it == inFlight_.end()) return false;
    Entry* e = find(it->second.first, it->second.second);
    inFlight_.erase(it);
    // An unknown or stale message id acknowledges nothing.
    if (!e || e->state != State::Sent) return false;
    e->state = State::Acked;
    return true;
}

void ForwardQueue::connectionLost() {
    for (auto* list : {&stored_, &appended_})
        for (Entry& e : *list) {
            if (e.state == State::Sent) e.state = State::Waiting;
            // After a reconnect nothing counts as live, so everything resent uses the backlog
            // budget.
            e.live = false;
        }
    inFlight_.clear();
}

std::optional<long long> ForwardQueue::advance() {
    const long long before = cursor_;
    // Stops at the first unacknowledged row, so the cursor never passes an undelivered one.
    while (!stored_.empty() && stored_.front().state == State::Acked) {
        cursor_ = std::max(cursor_, stored_.front().id);
        stored_.pop_front();
    }
    // Appended entries are popped only after all stored ones, and only once committed: an
    // acknowledged reading without a row id holds the cursor back.
    while (stored_.empty() && !appended_.empty() && appended_.front().state == State::Acked &&
           appended_.front().id != 0) {
        cursor_ = std::max(cursor_, appended_.front().id);
        appended_.pop_front();
    }
    lastReadId_ = std::max(lastReadId_, cursor_);
    // Returns a value only when the cursor moved.
    if (cursor_ == before) return std::nullopt;
    return cursor_;
}

bool ForwardQueue::caughtUp() const {
    if (mode_ != Mode::Live) return false;
    for (const auto* list : {&stored_, &appended_})
        for (const Entry& e : *list)
            if (!e.live && e.state != State::Acked) return false;
    return true;
}

long long ForwardQueue::waiting() const {
    long long count = 0;
    for (const auto* list : {&stored_, &appended_})
        for (const Entry& e : *list) count += e.state != State::Acked;
    // Adds stored rows not yet read. For example, newest 120 and last read 100 adds 20.
    if (mode_ != Mode::Live) count += std::max(0LL, newestId_ - lastReadId_);
    return count;
}

}  // namespace sensor
