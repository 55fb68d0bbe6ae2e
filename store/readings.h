// The readings: each one written to the journal as it is taken, queued, and
// committed in batches by the writer thread; the stored readings as the uplink
// forwards them, and its cursor. The queue also carries what the other parts of the
// store write behind the readings in the same transaction: the alarm log's rows, the
// outbox's events and the audit rows.
//
// Threads: every member function may be called from any thread. The pollers append
// and the other parts queue under the queue's lock alone, which nothing holds across
// input or output, so that a database locked by another program never holds up
// collection. The writer thread (runWriter) commits the queue on the writer
// connection, under the database's writer lock, and syncs the journal outside every
// lock. A query of alarms, silences, the outbox or the audit trail commits the queue
// first on its own thread only while statements or audit rows wait in it; a query of
// readings reads the queued ones beside the stored ones without a commit, so that the
// API sees every reading taken; the rare queries (report, export, verification)
// commit the queue first.
#pragma once

#include "core/error.h"
#include "store/database.h"
#include "store/journal.h"
#include "store/sqlite.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace sensor {

class RecordChains;
struct AuditEntry;

// One reading waiting for the next commit; gateway names it in failure lines.
struct PendingReading {
    std::string gateway;
    std::string sensorKey;
    std::string timestamp;  // "2025-03-07 08:05:09", local time
    double temperature = 0;
    double humidity = 0;
};

// A stored reading as the uplink forwards it.
struct StoredReading {
    long long id = 0;  // of its sensor_data row
    std::string sensorKey;
    std::string timestamp;  // as stored
    std::optional<double> temperature, humidity;
};

// The row that a reading became at its commit; id 0 when it could not be stored.
struct CommittedReading {
    uint64_t seq = 0;
    long long id = 0;
};

// One who follows the readings as they are taken and stored (the uplink). appended
// is called inside append, under the queue's lock, so the calls come in sequence
// order; committed after each commit that stored or dropped readings, in sequence
// order, under the writer's lock. Neither may call the store or wait on I/O.
struct ReadingFollower {
    std::function<void(const JournalRecord&)> appended;
    std::function<void(const std::vector<CommittedReading>&)> committed;
};

// The id of a row that a queued statement inserts, known once the insert is
// committed: empty before, and again when the commit failed.
using QueuedRowId = std::shared_ptr<std::optional<long long>>;

// One statement queued behind the readings, applied in its place in the next commit
// after the readings, in the order queued. inserts receives the id of an inserted
// row; row names the row of an earlier insert, whose id is bound last.
struct QueuedWrite {
    std::string sql;
    std::vector<SqlValue> params;
    QueuedRowId inserts;
    QueuedRowId row;
    // A row whose insert failed is bound as null; otherwise the statement is skipped.
    bool nullWithoutRow = false;
};

class Readings {
public:
    // Opens the journal and commits the readings it holds beyond the last commit
    // (those a crash left), with a log line; chains keeps the hash chains that each
    // commit extends. For Store::open, before any thread runs.
    Readings(Database& db, RecordChains& chains);
    ~Readings();
    Readings(const Readings&) = delete;
    Readings& operator=(const Readings&) = delete;

    // Writes the reading to the journal and queues it for a later commit.
    void append(PendingReading reading);
    // Writes the queue in one transaction: readings first, then the queued statements
    // in the order they were queued. A reading that cannot be inserted, or a commit
    // that fails, logs "[<gateway>] 数据库写入失败: <error>"; when another connection
    // holds the database's lock beyond the busy time-out the queue is kept for the
    // next commit, on any other failure its readings are dropped. While a lock held
    // elsewhere lasts, the readings wait in memory beyond maxQueuedReadings, up to
    // 100,000 (under 30 MB); beyond, a failed batch is dropped.
    void commit();
    // The writer, until stop is requested: commits the queue once its oldest entry
    // has waited batchAge, when a statement or an audit row is queued, when
    // maxQueuedReadings readings wait, or at once again after a commit found the
    // database locked; and syncs the journal when SyncSchedule says (journalSyncAge),
    // logging "读数日志同步失败: <error>" once per run of failures. turned, when given,
    // is called at each turn: after each commit, each sync and each wait (which ends
    // within batchAge), under the queue's lock.
    void runWriter(std::stop_token stop, const std::function<void()>& turned = {});
    std::chrono::seconds batchAge() const;
    // Commits the queue and closes the writer connection, for the end of the process;
    // afterwards writes are dropped. Call once the threads that append have stopped.
    void close();

    // The uplink's place in the readings. follow is called before any thread appends.
    void follow(ReadingFollower follower);
    // The stored readings with an id above after, in id order (the order they were
    // taken), at most limit; the queue is left to the writer. Read on the backlog's
    // connection (Database::withBacklogReader).
    Result<std::vector<StoredReading>> storedAfter(long long after, size_t limit);
    // The id of the last reading the broker acknowledged, as last committed; nothing
    // before the uplink's first start.
    Result<std::optional<long long>> uplinkCursor();
    // Moves the cursor; committed with the next batch, which it does not hasten.
    void setUplinkCursor(long long id);
    // The id of the newest stored reading, 0 for none; the queue is left to the writer.
    Result<long long> newestId();
    // The time of the newest stored reading, as stored; nothing for an empty table.
    Result<std::optional<std::string>> newestTime();
    // The sequence number of the oldest reading waiting for a commit; nothing when none waits.
    std::optional<uint64_t> oldestWaitingSeq();

    // Readings committed since start, and readings that could not be stored.
    uint64_t stored() const;
    uint64_t writeFailures() const;
    // Syncs of the journal the writer tried since start.
    uint64_t journalSyncs() const;

    // For the tests: called by each query of readings once its read snapshot is
    // taken and the writer's lock released, before the query runs. Set it before
    // any thread queries.
    void onReadingsSnapshot(std::function<void()> taken);

private:
    // For the other parts of the store, which write behind the readings and read what
    // they committed. A statement or an audit row wakes the writer at once. A failed
    // statement is dropped; an audit row that cannot be stored fails its batch, so
    // that the audit chain never skips a row.
    friend class AlarmLog;
    friend class History;
    friend class Outbox;
    friend class Records;
    void queueWrite(QueuedWrite write);
    void queueAudit(AuditEntry entry);
    // Runs f with a reader connection once the queue is committed.
    Status queryCommitted(const std::function<Status(Connection&)>& f);
    // Runs f with a reader connection once the statements and audit rows queued or
    // being committed are committed; the readings alone are left to the writer.
    Status queryWrites(const std::function<Status(Connection&)>& f);
    // Runs f with a reader connection in a read transaction whose snapshot was taken
    // while no commit was in flight, its table temp.queued_reading (schema.h) holding
    // the readings of key that were queued at that moment: the two tables together
    // hold each reading of key taken so far once. The queue is left to the writer.
    Status queryReadings(const std::string& key, const std::function<Status(Connection&)>& f);
    // Runs f on the writer connection in one transaction, after the queued
    // statements and audit rows (the readings alone are left to the writer).
    Status writeNow(const std::function<Status(Connection&)>& f);

    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace sensor
