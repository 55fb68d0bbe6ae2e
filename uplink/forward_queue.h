// The readings between the broker's last acknowledgement (the cursor, a row id of
// sensor_data) and the newest taken, as far as a bounded memory holds them, in the
// order they were taken. The database is the buffer: what memory does not hold is
// read from it later, so the queue never grows beyond its capacity however long the
// broker is away.
//
// Three modes. Backlog: readings come from the database a page at a time; readings
// being taken are left to it. Once a read finds no more rows the queue is Joining:
// it takes the readings being taken, the caller commits the store's queue and reads
// the rest of the rows, and join() makes it Live if no reading from before is still
// waiting for a commit. Live: readings are taken as they are appended, and learn
// their row ids at their commit. A Live queue that fills up falls back to Backlog.
//
// Pure and single-threaded: the uplink calls it under its own lock.
#pragma once

#include "store/journal.h"
#include "store/readings.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sensor {

// A reading to publish, and what names it to sent().
struct ForwardItem {
    bool live = false;  // on the state topic; otherwise on the backlog topic
    std::string sensorKey;
    std::string timestamp;  // as stored
    std::optional<double> temperature, humidity;
    bool appended = false;  // number is a sequence number; otherwise a row id
    long long number = 0;
};

class ForwardQueue {
public:
    enum class Mode { Backlog, Joining, Live };

    // newest: the newest row id stored, for waiting().
    ForwardQueue(long long cursor, long long newest, size_t capacity, size_t pageSize = 500);

    Mode mode() const { return mode_; }
    // Every reading up to this row id was acknowledged.
    long long cursor() const { return cursor_; }

    // A reading was appended to the store; connected: the broker is connected now.
    void appended(const JournalRecord& reading, bool connected);
    // Readings were committed (or dropped: id 0).
    void committed(const std::vector<CommittedReading>& rows);

    // The rows wanted from the database: those after the id, at most the count;
    // nothing when none are wanted now.
    std::optional<std::pair<long long, size_t>> wanted() const;
    // The rows read as wanted; complete: the read found fewer than it asked for.
    void stored(const std::vector<StoredReading>& rows, bool complete);
    // Ends a join: Live when the rows were read to the end after a commit and no
    // reading older than the first one taken still waits for a commit; otherwise
    // Backlog again. oldestWaiting: the store's oldestWaitingSeq() after the commit.
    void join(std::optional<uint64_t> oldestWaiting);

    // The next readings to publish, in order, at most limit, of which at most
    // backlogBudget (decreased) on the backlog topic; each is then in flight.
    std::vector<ForwardItem> take(size_t limit, size_t& backlogBudget);
    // The item went out as message mid.
    void sent(const ForwardItem& item, int mid);
    // The broker acknowledged message mid; false when it names no reading.
    bool acked(int mid);
    // The connection is gone: what was in flight goes again, and nothing waiting is live any more.
    void connectionLost();
    // Drops the acknowledged readings at the front; the new cursor when it moved.
    std::optional<long long> advance();

    // Readings taken and not yet acknowledged, counting those left in the database.
    long long waiting() const;
    size_t size() const { return stored_.size() + appended_.size(); }
    size_t inFlight() const { return inFlight_.size(); }
    // Live, and every reading for the backlog topics acknowledged.
    bool caughtUp() const;

private:
    enum class State { Waiting, Sent, Acked };
    struct Entry {
        uint64_t seq = 0;  // 0: read from the database
        long long id = 0;  // 0: not yet committed; -1: its commit failed
        std::string sensorKey, timestamp;
        std::optional<double> temperature, humidity;
        bool live = false;
        State state = State::Waiting;
    };
    Entry* find(bool appended, long long number);
    // Keeps the committed front of the appended readings as rows read; the rest will be read later.
    void fallBack();
    static ForwardItem itemOf(const Entry& e);

    Mode mode_ = Mode::Backlog;
    long long cursor_;
    size_t capacity_;
    size_t pageSize_;
    std::deque<Entry> stored_;    // read from the database, by id
    std::deque<Entry> appended_;  // taken as appended, by seq; after stored_
    long long lastReadId_;        // the database position of the reads
    long long newestId_;          // the newest row id known
    std::optional<uint64_t> firstJoined_;
    bool caughtUp_ = false;
    std::map<int, std::pair<bool, long long>> inFlight_;  // mid: what names the entry
};

}  // namespace sensor
