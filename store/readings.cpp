#include "store/readings.h"

#include "core/clock.h"
#include "core/log.h"
#include "store/record_chains.h"
#include "store/records.h"
#include "store/schema.h"
#include "store/sync_schedule.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <set>
#include <utility>

namespace sensor {

namespace {

const char* const insertReadingSQL =
    "INSERT INTO sensor_data(sensor_key, timestamp, temperature, humidity) VALUES(?, ?, ?, ?)";

// While another program holds the database's lock, readings wait in memory up to
// this many (under 30 MB, some hours of a large site); beyond, a failed batch is dropped.
constexpr size_t maxRetainedReadings = 100000;

// What waits for the next commit.
struct Queue {
    std::vector<JournalRecord> readings;
    std::vector<QueuedWrite> writes;
    std::vector<AuditEntry> audits;
    std::optional<long long> uplinkCursor;
    bool empty() const { return readings.empty() && writes.empty() && audits.empty() && !uplinkCursor; }
};

}  // namespace

struct Readings::State {
    State(Database& d, RecordChains& c) : db(d), chains(c), syncSchedule(d.options().journalSyncAge) {}

    // Whether the writer should commit now; with queueMutex held.
    bool commitDue(MonoTime now) const {
        if (retryCommit || writesQueued() || queue.readings.size() >= db.options().maxQueuedReadings) return true;
        return oldestQueued && now - *oldestQueued >= db.options().batchAge;
    }
    // Statements or audit rows wait in the queue; with queueMutex held.
    bool writesQueued() const { return !queue.writes.empty() || !queue.audits.empty(); }
    // The commit of commit(), with the writer's lock held.
    void commitLocked(Database::Writer& w);
    // Syncs the journal, logging the first failure of a run; on the writer thread.
    void syncJournal();
    // Writes the batch in one transaction; the error of the transaction, which
    // stores none of it. failedInserts counts the readings that failed alone.
    // stored receives the row of each reading, in the batch's order.
    Status writeBatch(Database::Writer& w, Queue& batch, size_t& failedInserts, std::vector<CommittedReading>& stored);
    // Opens the journal and queues the readings it holds beyond the last commit.
    void openJournal(Readings& readings);

    Database& db;
    RecordChains& chains;
    Journal journal;
    // The queue, never held across input or output.
    std::mutex queueMutex;
    std::condition_variable_any queueChanged;
    Queue queue;
    std::optional<MonoTime> oldestQueued;
    // The last commit found the database locked: the writer tries again at once,
    // and its attempt waits out the lock (the busy time-out), so it never spins.
    bool retryCommit = false;
    // A commit of statements or audit rows is in flight.
    bool writesCommitting = false;
    SyncSchedule syncSchedule;  // of the journal's records; under queueMutex
    uint64_t nextSeq = 1;
    std::atomic<bool> journalFailing{false};  // the last journal write failed (logged once)
    std::atomic<bool> syncFailing{false};     // the last journal sync failed (logged once)
    std::atomic<uint64_t> readingsStored = 0;
    std::atomic<uint64_t> writeFailures = 0;
    std::atomic<uint64_t> journalSyncs = 0;
    ReadingFollower follower;  // set before the threads start
    std::function<void()> snapshotTaken;  // set before the threads start
};

Readings::Readings(Database& db, RecordChains& chains) : s_(std::make_unique<State>(db, chains)) {
    s_->openJournal(*this);
}

Readings::~Readings() = default;

void Readings::State::openJournal(Readings& readings) {
    auto opened = Journal::open(db.options().path + "-readings");
    if (!opened) {
        logf("读数日志无法打开，读数只在内存中等待提交: %v", opened.error());
        return;
    }
    journal = std::move(opened.value());
    size_t damaged = 0;
    uint64_t newest = 0;
    {
        auto w = db.writer();
        // A journal beside a database that never had one (a new file put in place of the
        // old one) holds nothing of this database.
        auto known = w->scalarText("SELECT count(*) FROM sqlite_master WHERE name = 'reading_journal'");
        const bool fresh = known && known->value_or("0") == "0";
        if (auto err = w->script(createJournalPositionSQL)) {
            logf("读数日志无法使用: %v", *err);
            journal = Journal();
            return;
        }
        auto committed = w->scalarText("SELECT committed FROM reading_journal");
        auto contents = journal.readAll();
        if (!committed || !contents) {
            logf("读数日志无法读取: %v", !committed ? committed.error() : contents.error());
            journal = Journal();
            return;
        }
        damaged = contents->damaged;
        if (damaged > 0) logf("读数日志中 %d 条记录已损坏，未恢复", damaged);
        std::vector<JournalRecord>& records = contents->records;
        const uint64_t last = std::strtoull(committed->value_or("0").c_str(), nullptr, 10);
        newest = records.empty() ? 0 : records.back().seq;
        nextSeq = std::max(last, newest) + 1;
        if (fresh) {
            w->exec("UPDATE reading_journal SET committed = ?", {static_cast<long long>(nextSeq - 1)});
        } else {
            for (JournalRecord& r : records)
                if (r.seq > last) queue.readings.push_back(std::move(r));
        }
    }
    if (!queue.readings.empty()) {
        const size_t recovered = queue.readings.size();
        oldestQueued = nowInstant().mono;
        readings.commit();
        logf("已由读数日志恢复 %d 条上次未提交的读数", recovered);
    }
    if (damaged == 0) return;
    // Once every record is committed, both files start a new lap, so that a damaged
    // record is told of at one start only.
    auto w = db.writer();
    auto committed = w->scalarText("SELECT committed FROM reading_journal");
    if (!committed || std::strtoull(committed->value_or("0").c_str(), nullptr, 10) < newest) return;
    for (int i = 0; i < 2; ++i) {
        journal.switchFiles();
        if (auto e = journal.emptyInactive()) logf("读数日志清空失败: %v", *e);
    }
}

void Readings::append(PendingReading reading) {
    JournalRecord record{0, std::move(reading.gateway), std::move(reading.sensorKey), std::move(reading.timestamp),
                         reading.temperature, reading.humidity};
    const MonoTime taken = nowInstant().mono;
    bool wake;
    {
        std::lock_guard lock(s_->queueMutex);
        record.seq = s_->nextSeq++;
        s_->queue.readings.push_back(record);
        if (s_->follower.appended) s_->follower.appended(record);
        if (!s_->oldestQueued) s_->oldestQueued = taken;
        wake = s_->queue.readings.size() >= s_->db.options().maxQueuedReadings;
    }
    if (wake) s_->queueChanged.notify_all();
    // Outside the lock: the journal lets a record reach its file after its reading was
    // committed (the sequence number then tells it apart), so nobody waits on a write.
    if (!s_->journal.isOpen()) return;
    if (Status err = s_->journal.append(record)) {
        if (!s_->journalFailing.exchange(true)) logf("读数日志写入失败: %v", *err);
        return;
    }
    s_->journalFailing = false;
    // Only now that its write returned may a sync count the record as covered.
    bool first;
    {
        std::lock_guard lock(s_->queueMutex);
        first = s_->syncSchedule.written(taken);
    }
    if (first) s_->queueChanged.notify_all();
}

void Readings::queueWrite(QueuedWrite write) {
    {
        std::lock_guard lock(s_->queueMutex);
        s_->queue.writes.push_back(std::move(write));
        if (!s_->oldestQueued) s_->oldestQueued = nowInstant().mono;
    }
    s_->queueChanged.notify_all();
}

void Readings::queueAudit(AuditEntry entry) {
    {
        std::lock_guard lock(s_->queueMutex);
        s_->queue.audits.push_back(std::move(entry));
        if (!s_->oldestQueued) s_->oldestQueued = nowInstant().mono;
    }
    s_->queueChanged.notify_all();
}

void Readings::runWriter(std::stop_token stop, const std::function<void()>& turned) {
    const std::chrono::nanoseconds batchAge = s_->db.options().batchAge;
    std::unique_lock lock(s_->queueMutex);
    while (!stop.stop_requested()) {
        if (turned) turned();
        const MonoTime now = nowInstant().mono;
        if (s_->commitDue(now)) {
            lock.unlock();
            commit();
            lock.lock();
            continue;
        }
        const std::optional<MonoTime> syncAt = s_->syncSchedule.due();
        if (syncAt && *syncAt <= now) {
            s_->syncSchedule.syncing();
            lock.unlock();
            s_->syncJournal();
            lock.lock();
            continue;
        }
        // The times are read from the program's clock; real time paces the wait,
        // which ends within batchAge for the watchdog.
        MonoTime until = now + batchAge;
        if (s_->oldestQueued) until = std::min(until, *s_->oldestQueued + batchAge);
        if (syncAt) until = std::min(until, *syncAt);
        const auto wait = std::max<std::chrono::nanoseconds>(until - now, std::chrono::milliseconds(10));
        s_->queueChanged.wait_for(lock, stop, wait, [&] {
            const auto syncDue = s_->syncSchedule.due();
            return s_->commitDue(nowInstant().mono) || (syncDue && *syncDue < until);
        });
    }
}

void Readings::State::syncJournal() {
    if (Status err = journal.sync()) {
        if (!syncFailing.exchange(true)) logf("读数日志同步失败: %v", *err);
    } else {
        syncFailing = false;
    }
    ++journalSyncs;
}

std::chrono::seconds Readings::batchAge() const { return s_->db.options().batchAge; }

void Readings::commit() {
    auto w = s_->db.writer();
    s_->commitLocked(w);
}

void Readings::close() {
    auto w = s_->db.writer();
    s_->commitLocked(w);
    w.close();
}

void Readings::State::commitLocked(Database::Writer& w) {
    if (w.closed()) return;
    Queue batch;
    std::optional<MonoTime> oldest;
    {
        std::lock_guard lock(queueMutex);
        if (queue.empty()) return;
        batch = std::exchange(queue, {});
        oldest = std::exchange(oldestQueued, std::nullopt);
        retryCommit = false;
        writesCommitting = !batch.writes.empty() || !batch.audits.empty();
        journal.switchFiles();
    }
    size_t failedInserts = 0;
    std::vector<CommittedReading> stored;
    Status err = writeBatch(w, batch, failedInserts, stored);
    {
        std::lock_guard lock(queueMutex);
        writesCommitting = false;
    }
    if (!err) {
        readingsStored += batch.readings.size() - failedInserts;
        writeFailures += failedInserts;
        if (journal.isOpen())
            if (auto e = journal.emptyInactive()) logf("读数日志清空失败: %v", *e);
        if (follower.committed && !stored.empty()) follower.committed(stored);
        return;
    }
    std::set<std::string> gateways;
    for (const auto& r : batch.readings)
        if (gateways.insert(r.gateway).second) logf("[%s] 数据库写入失败: %v", r.gateway, *err);
    {
        // A lock held by another program ends: the batch goes back to the front of the
        // queue for the next commit, unless so much waits that memory would run short.
        std::lock_guard lock(queueMutex);
        if (err->kind == ErrorKind::Busy && queue.readings.size() + batch.readings.size() <= maxRetainedReadings) {
            std::move(queue.readings.begin(), queue.readings.end(), std::back_inserter(batch.readings));
            std::move(queue.writes.begin(), queue.writes.end(), std::back_inserter(batch.writes));
            std::move(queue.audits.begin(), queue.audits.end(), std::back_inserter(batch.audits));
            if (queue.uplinkCursor) batch.uplinkCursor = queue.uplinkCursor;
            queue = std::move(batch);
            oldestQueued = oldest;
            retryCommit = true;
            queueChanged.notify_all();
            return;
        }
    }
    writeFailures += batch.readings.size();
    for (const AuditEntry& a : batch.audits) logf("审计记录写入失败 (%s %s %s): %v", a.actor, a.action, a.target, *err);
    if (follower.committed && !batch.readings.empty()) {
        std::vector<CommittedReading> dropped;
        for (const JournalRecord& r : batch.readings) dropped.push_back({r.seq, 0});
        follower.committed(dropped);
    }
}

Status Readings::State::writeBatch(Database::Writer& w, Queue& batch, size_t& failedInserts,
                                   std::vector<CommittedReading>& stored) {
    Connection& c = *w;
    // IMMEDIATE takes the write lock at once, so a lock held elsewhere costs one
    // busy time-out, not one per statement.
    if (auto r = c.exec("BEGIN IMMEDIATE"); !r) return r.error();
    uint64_t lastSeq = 0;
    std::vector<std::pair<const JournalRecord*, bool>> inserted;
    for (const auto& r : batch.readings) {
        lastSeq = std::max(lastSeq, r.seq);
        auto done = c.exec(insertReadingSQL, {r.sensorKey, r.timestamp, r.temperature, r.humidity});
        inserted.emplace_back(&r, done.ok());
        stored.push_back({r.seq, done ? c.lastInsertId() : 0});
        if (!done) {
            ++failedInserts;
            logf("[%s] 数据库写入失败: %v", r.gateway, done.error());
        }
    }
    for (QueuedWrite& q : batch.writes) {
        std::vector<SqlValue> params = q.params;
        if (q.row) {
            if (q.row->has_value()) params.emplace_back(std::in_place_type<long long>, **q.row);
            else if (q.nullWithoutRow) params.emplace_back(std::in_place_type<std::nullptr_t>);
            else continue;  // its insert failed
        }
        if (auto done = c.exec(q.sql, params); done && q.inserts) *q.inserts = c.lastInsertId();
    }
    RecordChains::Draft draft = chains.draft(w);
    Status err = chains.write(w, inserted, batch.audits, draft);
    if (lastSeq > 0)
        c.exec("UPDATE reading_journal SET committed = max(committed, ?)", {static_cast<long long>(lastSeq)});
    if (batch.uplinkCursor)
        if (auto r = c.exec(setUplinkCursorSQL, {*batch.uplinkCursor}); !r) logf("MQTT 上传位置保存失败: %v", r.error());
    // A failed statement may have ended the transaction already. Records that
    // cannot be kept fail the batch, so that the chains never skip a row.
    if (!err && !c.inTransaction()) err = Error{"transaction rolled back"};
    if (!err)
        if (auto r = c.exec("COMMIT"); !r) err = r.error();
    if (err) {
        if (c.inTransaction()) c.exec("ROLLBACK");
        for (QueuedWrite& q : batch.writes)
            if (q.inserts) q.inserts->reset();
        return err;
    }
    chains.apply(w, std::move(draft));
    return {};
}

Status Readings::writeNow(const std::function<Status(Connection&)>& f) {
    auto w = s_->db.writer();
    bool writesFirst;
    {
        std::lock_guard lock(s_->queueMutex);
        writesFirst = s_->writesQueued();
    }
    if (writesFirst) s_->commitLocked(w);
    if (w.closed()) return closedError();
    if (auto r = w->exec("BEGIN IMMEDIATE"); !r) return r.error();
    Status err = f(*w);
    if (!err && w->inTransaction())
        if (auto r = w->exec("COMMIT"); !r) err = r.error();
    if (w->inTransaction()) w->exec("ROLLBACK");
    return err;
}

Status Readings::queryCommitted(const std::function<Status(Connection&)>& f) {
    commit();
    return s_->db.withReader(f);
}

Status Readings::queryWrites(const std::function<Status(Connection&)>& f) {
    bool writesFirst;
    {
        std::lock_guard lock(s_->queueMutex);
        writesFirst = s_->writesQueued() || s_->writesCommitting;
    }
    // The commit waits for one in flight, as it waits for the writer's lock.
    if (writesFirst) commit();
    return s_->db.withReader(f);
}

Status Readings::queryReadings(const std::string& key, const std::function<Status(Connection&)>& f) {
    return s_->db.withReader([&](Connection& c) -> Status {
        if (Status err = c.script(createQueuedReadingSQL)) return err;
        std::vector<JournalRecord> queued;
        {
            // Under the writer's lock no batch is between the queue and the database:
            // each reading is in the copy or in the snapshot, never in both.
            auto w = s_->db.writer();
            {
                std::lock_guard lock(s_->queueMutex);
                for (const JournalRecord& r : s_->queue.readings)
                    if (r.sensorKey == key) queued.push_back(r);
            }
            if (auto r = c.exec("BEGIN"); !r) return r.error();
            // A read transaction takes its snapshot at its first read.
            if (auto r = c.scalarText("SELECT count(*) FROM sqlite_master"); !r) {
                c.exec("ROLLBACK");
                return r.error();
            }
        }
        if (s_->snapshotTaken) s_->snapshotTaken();
        Status err;
        for (const JournalRecord& r : queued) {
            if (err) break;
            if (auto done = c.exec(insertQueuedReadingSQL, {r.sensorKey, r.timestamp, r.temperature, r.humidity}); !done)
                err = done.error();
        }
        if (!err) err = f(c);
        // The rollback empties the table of queued readings again.
        c.exec("ROLLBACK");
        return err;
    });
}

void Readings::follow(ReadingFollower follower) {
    std::lock_guard lock(s_->queueMutex);
    s_->follower = std::move(follower);
}

Result<std::vector<StoredReading>> Readings::storedAfter(long long after, size_t limit) {
    std::vector<StoredReading> rows;
    Status err = s_->db.withBacklogReader([&](Connection& c) {
        return c.query(
            "SELECT id, sensor_key, timestamp, temperature, humidity FROM sensor_data WHERE id > ? ORDER BY id LIMIT ?",
            {after, static_cast<long long>(limit)}, [&](const SqlRow& r) {
                rows.push_back({r.integer(0), r.text(1), r.text(2), r.optNumber(3), r.optNumber(4)});
            });
    });
    if (err) return *err;
    return rows;
}

Result<std::optional<long long>> Readings::uplinkCursor() {
    std::optional<long long> cursor;
    Status err = s_->db.withReader([&](Connection& c) -> Status {
        auto text = c.scalarText("SELECT reading_id FROM uplink_cursor WHERE id = 1");
        if (!text) return text.error();
        if (*text) cursor = std::strtoll((*text)->c_str(), nullptr, 10);
        return {};
    });
    if (err) return *err;
    return Result<std::optional<long long>>(cursor);
}

void Readings::setUplinkCursor(long long id) {
    std::lock_guard lock(s_->queueMutex);
    s_->queue.uplinkCursor = id;
}

Result<long long> Readings::newestId() {
    long long newest = 0;
    Status err = s_->db.withReader([&](Connection& c) -> Status {
        auto text = c.scalarText("SELECT coalesce(max(id), 0) FROM sensor_data");
        if (!text) return text.error();
        newest = std::strtoll(text->value_or("0").c_str(), nullptr, 10);
        return {};
    });
    if (err) return *err;
    return newest;
}

Result<std::optional<std::string>> Readings::newestTime() {
    Result<std::optional<std::string>> newest = std::optional<std::string>();
    Status err = queryCommitted([&](Connection& c) -> Status {
        newest = c.scalarText("SELECT max(timestamp) FROM sensor_data");
        if (!newest) return newest.error();
        return {};
    });
    if (err) return *err;
    return newest;
}

std::optional<uint64_t> Readings::oldestWaitingSeq() {
    std::lock_guard lock(s_->queueMutex);
    if (s_->queue.readings.empty()) return std::nullopt;
    return s_->queue.readings.front().seq;
}

uint64_t Readings::stored() const { return s_->readingsStored; }

uint64_t Readings::writeFailures() const { return s_->writeFailures; }

uint64_t Readings::journalSyncs() const { return s_->journalSyncs; }

void Readings::onReadingsSnapshot(std::function<void()> taken) { s_->snapshotTaken = std::move(taken); }

}  // namespace sensor
