#include "store/store.h"

#include "core/format.h"
#include "core/log.h"
#include "store/schema.h"

#include <algorithm>
#include <iterator>
#include <set>

namespace sensor {

namespace {

const char* const insertReadingSQL =
    "INSERT INTO sensor_data(sensor_key, timestamp, temperature, humidity) VALUES(?, ?, ?, ?)";

// A queue this long is committed without waiting for its age.
constexpr size_t maxQueuedReadings = 1000;
// While another program holds the database's lock, readings wait in memory up to
// this many (a few MB, some hours of a large site); beyond, a failed batch is dropped.
constexpr size_t maxRetainedReadings = 100000;

}  // namespace

Store::Store(const StoreOptions& options) : options_(options) {}

Store::~Store() { close(); }

void Store::close() {
    {
        std::lock_guard lock(writerMutex_);
        commitLocked();
        closed_ = true;
        writer_ = Connection();
    }
    {
        std::unique_lock lock(readerMutex_);
        readersClosed_ = true;
        readerFree_.wait(lock, [&] { return idleReaders_.size() == openReaders_; });
        idleReaders_.clear();
        openReaders_ = 0;
    }
    std::optional<Connection> forward;
    {
        std::unique_lock lock(forwardMutex_);
        forwardFree_.wait(lock, [&] { return !forwardLent_; });
        forward = std::exchange(forwardReader_, std::nullopt);
    }
}

Result<std::unique_ptr<Store>> Store::open(const StoreOptions& options) {
    auto writer = Connection::open(options.path);
    // SQLite opens the file with the handle. Only a handle that cannot be made at all
    // is an open failure; a file or directory that cannot be used shows up, as it
    // would at the first statement, as the failure to create the first table.
    if (!writer && writer.error().kind == ErrorKind::OutOfMemory)
        return Error{"打开数据库失败:" + writer.error().message};
    if (!writer) return Error{"创建 sensor_data 表失败:" + writer.error().message};
    std::unique_ptr<Store> store(new Store(options));
    Connection& c = store->writer_ = std::move(writer.value());
    // Takes effect only on a file without tables; an existing file keeps its pages.
    c.exec(format("PRAGMA page_size=%d", options.newFilePageSize));
    if (auto r = c.exec(createSensorDataSQL); !r) return Error{"创建 sensor_data 表失败:" + r.error().message};
    c.exec(createIndexSQL);
    if (auto r = c.exec(createAlarmLogSQL); !r) return Error{"创建 alarm_log 表失败:" + r.error().message};
    if (auto err = c.script(createNotificationsSQL)) logf("创建通知表失败: %v", *err);
    if (auto err = c.script(createRecordsSQL)) logf("创建审计与保存记录表失败: %v", *err);
    if (auto r = c.exec(createUplinkCursorSQL); !r) logf("创建 MQTT 上传位置表失败: %v", r.error());
    store->loadChainHeads();
    // WAL lets the dashboard's queries run while readings are written; with it,
    // synchronous=NORMAL syncs at checkpoints only, never at each commit.
    if (auto r = c.exec("PRAGMA journal_mode=WAL"); !r) logf("数据库无法启用 WAL 模式: %v", r.error());
    c.exec("PRAGMA synchronous=NORMAL");

    auto present = c.scalarText(
        "SELECT count(*) FROM sqlite_master WHERE (type = 'table' AND name IN ('sensor_hourly', 'sensor_daily')) "
        "OR (type = 'trigger' AND name = 'sensor_data_rollup')");
    if (!present || present->value_or("0") != "3") {
        c.exec("BEGIN");
        Status err = c.script(createRollupsSQL());
        if (!err) err = c.script("COMMIT");
        if (err) {
            logf("创建汇总表失败: %v", *err);
            if (c.inTransaction()) c.exec("ROLLBACK");
        }
    }
    auto pending = c.scalarText("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'rollup_build'");
    store->rollupsReady_ = pending && pending->value_or("1") == "0";
    store->openJournal();
    store->closeLeftOpenAlarms();
    return store;
}

void Store::openJournal() {
    auto journal = Journal::open(options_.path + "-readings");
    if (!journal) {
        logf("读数日志无法打开，读数只在内存中等待提交: %v", journal.error());
        return;
    }
    journal_ = std::move(journal.value());
    // A journal beside a database that never had one (a new file put in place of the
    // old one) holds nothing of this database.
    auto known = writer_.scalarText("SELECT count(*) FROM sqlite_master WHERE name = 'reading_journal'");
    const bool fresh = known && known->value_or("0") == "0";
    if (auto err = writer_.script(createJournalPositionSQL)) {
        logf("读数日志无法使用: %v", *err);
        journal_ = Journal();
        return;
    }
    auto committed = writer_.scalarText("SELECT committed FROM reading_journal");
    auto records = journal_.readAll();
    if (!committed || !records) {
        logf("读数日志无法读取: %v", !committed ? committed.error() : records.error());
        journal_ = Journal();
        return;
    }
    const uint64_t last = std::strtoull(committed->value_or("0").c_str(), nullptr, 10);
    nextSeq_ = std::max(last, records->empty() ? 0 : records->back().seq) + 1;
    if (fresh) {
        writer_.exec("UPDATE reading_journal SET committed = ?", {static_cast<long long>(nextSeq_ - 1)});
        return;
    }
    for (JournalRecord& r : records.value())
        if (r.seq > last) queue_.readings.push_back(std::move(r));
    if (queue_.readings.empty()) return;
    const size_t recovered = queue_.readings.size();
    oldestQueued_ = nowInstant().mono;
    commitReadings();
    logf("已由读数日志恢复 %d 条上次未提交的读数", recovered);
}

void Store::append(PendingReading reading) {
    JournalRecord record{0, std::move(reading.gateway), std::move(reading.sensorKey), std::move(reading.timestamp),
                         reading.temperature, reading.humidity};
    bool wake;
    {
        std::lock_guard lock(queueMutex_);
        record.seq = nextSeq_++;
        queue_.readings.push_back(record);
        if (follower_.appended) follower_.appended(record);
        if (!oldestQueued_) oldestQueued_ = nowInstant().mono;
        wake = queue_.readings.size() >= maxQueuedReadings;
    }
    if (wake) queueChanged_.notify_all();
    // Outside the lock: the journal lets a record reach its file after its reading was
    // committed (the sequence number then tells it apart), so nobody waits on a write.
    if (!journal_.isOpen()) return;
    if (Status err = journal_.append(record)) {
        if (!journalFailing_.exchange(true)) logf("读数日志写入失败: %v", *err);
    } else {
        journalFailing_ = false;
    }
}

void Store::queueAlarmWrite(AlarmWrite write) {
    {
        std::lock_guard lock(queueMutex_);
        queue_.alarms.push_back(std::move(write));
        if (!oldestQueued_) oldestQueued_ = nowInstant().mono;
    }
    queueChanged_.notify_all();
}

bool Store::commitDue() const {
    if (retryCommit_ || !queue_.alarms.empty() || !queue_.audits.empty() || queue_.readings.size() >= maxQueuedReadings)
        return true;
    return oldestQueued_ && nowInstant().mono - *oldestQueued_ >= options_.batchAge;
}

void Store::runWriter(std::stop_token stop) {
    std::unique_lock lock(queueMutex_);
    while (!stop.stop_requested()) {
        if (commitDue()) {
            lock.unlock();
            commitReadings();
            lock.lock();
            continue;
        }
        // The age is read from the program's clock; real time paces the wait.
        auto wait = std::chrono::nanoseconds(options_.batchAge);
        if (oldestQueued_) wait -= nowInstant().mono - *oldestQueued_;
        queueChanged_.wait_for(lock, stop, std::max(wait, std::chrono::nanoseconds(std::chrono::milliseconds(10))),
                               [&] { return commitDue(); });
    }
}

void Store::commitReadings() {
    std::lock_guard lock(writerMutex_);
    commitLocked();
}

void Store::commitLocked() {
    if (closed_) return;
    Queue batch;
    std::optional<MonoTime> oldest;
    {
        std::lock_guard lock(queueMutex_);
        if (queue_.empty()) return;
        batch = std::exchange(queue_, {});
        oldest = std::exchange(oldestQueued_, std::nullopt);
        retryCommit_ = false;
        journal_.switchFiles();
    }
    size_t failedInserts = 0;
    std::vector<CommittedReading> stored;
    Status err = writeBatch(batch, failedInserts, stored);
    if (!err) {
        readingsStored_ += batch.readings.size() - failedInserts;
        writeFailures_ += failedInserts;
        if (journal_.isOpen())
            if (auto e = journal_.emptyInactive()) logf("读数日志清空失败: %v", *e);
        if (follower_.committed && !stored.empty()) follower_.committed(stored);
        return;
    }
    std::set<std::string> gateways;
    for (const auto& r : batch.readings)
        if (gateways.insert(r.gateway).second) logf("[%s] 数据库写入失败: %v", r.gateway, *err);
    {
        // A lock held by another program ends: the batch goes back to the front of the
        // queue for the next commit, unless so much waits that memory would run short.
        std::lock_guard lock(queueMutex_);
        if (err->kind == ErrorKind::Busy && queue_.readings.size() + batch.readings.size() <= maxRetainedReadings) {
            std::move(queue_.readings.begin(), queue_.readings.end(), std::back_inserter(batch.readings));
            std::move(queue_.alarms.begin(), queue_.alarms.end(), std::back_inserter(batch.alarms));
            std::move(queue_.audits.begin(), queue_.audits.end(), std::back_inserter(batch.audits));
            if (queue_.uplinkCursor) batch.uplinkCursor = queue_.uplinkCursor;
            queue_ = std::move(batch);
            oldestQueued_ = oldest;
            retryCommit_ = true;
            queueChanged_.notify_all();
            return;
        }
    }
    writeFailures_ += batch.readings.size();
    for (const AuditEntry& a : batch.audits) logf("审计记录写入失败 (%s %s %s): %v", a.actor, a.action, a.target, *err);
    if (follower_.committed && !batch.readings.empty()) {
        std::vector<CommittedReading> dropped;
        for (const JournalRecord& r : batch.readings) dropped.push_back({r.seq, 0});
        follower_.committed(dropped);
    }
}

Status Store::writeBatch(Queue& batch, size_t& failedInserts, std::vector<CommittedReading>& stored) {
    // IMMEDIATE takes the write lock at once, so a lock held elsewhere costs one
    // busy time-out, not one per statement.
    if (auto r = writer_.exec("BEGIN IMMEDIATE"); !r) return r.error();
    uint64_t lastSeq = 0;
    std::vector<std::pair<const JournalRecord*, bool>> inserted;
    for (const auto& r : batch.readings) {
        lastSeq = std::max(lastSeq, r.seq);
        auto done = writer_.exec(insertReadingSQL, {r.sensorKey, r.timestamp, r.temperature, r.humidity});
        inserted.emplace_back(&r, done.ok());
        stored.push_back({r.seq, done ? writer_.lastInsertId() : 0});
        if (!done) {
            ++failedInserts;
            logf("[%s] 数据库写入失败: %v", r.gateway, done.error());
        }
    }
    for (AlarmWrite& w : batch.alarms) {
        std::vector<SqlValue> params = w.params;
        if (w.row) {
            if (w.row->has_value()) params.emplace_back(std::in_place_type<long long>, **w.row);
            else if (w.nullWithoutRow) params.emplace_back(std::in_place_type<std::nullptr_t>);
            else continue;  // its insert failed
        }
        if (auto done = writer_.exec(w.sql, params); done && w.inserts) *w.inserts = writer_.lastInsertId();
    }
    RecordsDraft draft{auditHead_, keptHead_, {}};
    Status err = writeRecords(inserted, batch.audits, draft);
    if (lastSeq > 0)
        writer_.exec("UPDATE reading_journal SET committed = max(committed, ?)", {static_cast<long long>(lastSeq)});
    if (batch.uplinkCursor)
        if (auto r = writer_.exec(setUplinkCursorSQL, {*batch.uplinkCursor}); !r)
            logf("MQTT 上传位置保存失败: %v", r.error());
    // A failed statement may have ended the transaction already. Records that
    // cannot be kept fail the batch, so that the chains never skip a row.
    if (!err && !writer_.inTransaction()) err = Error{"transaction rolled back"};
    if (!err)
        if (auto r = writer_.exec("COMMIT"); !r) err = r.error();
    if (err) {
        if (writer_.inTransaction()) writer_.exec("ROLLBACK");
        for (AlarmWrite& w : batch.alarms)
            if (w.inserts) w.inserts->reset();
        return err;
    }
    auditHead_ = draft.audit;
    keptHead_ = draft.kept;
    for (auto& [key, slot] : draft.keptSlots) keptSlots_[key] = slot;
    return {};
}

void Store::openAlarm(const AlarmRowRef& row, const std::string& key, const std::string& alarmType, double threshold,
                      double value, const std::string& startTime) {
    queueAlarmWrite({"INSERT INTO alarm_log(sensor_key, alarm_type, threshold, current_value, start_time, "
                     "mail_sent) \n\t\t\t         VALUES(?,?,?,?,?,0)",
                     {key, alarmType, threshold, value, startTime}, row, nullptr});
}

void Store::closeAlarm(const AlarmRowRef& row, const std::string& endTime, long long seconds) {
    if (row) queueAlarmWrite({"UPDATE alarm_log SET end_time=?, duration=? WHERE id=?", {endTime, seconds}, nullptr, row});
}

void Store::closeLeftOpenAlarms() {
    struct Left {
        long long id;
        std::string key, type, start, end;
        long long seconds;
    };
    std::vector<Left> left;
    // A sensor's stored times and the alarm's start share one text form, so the
    // larger text is the later time.
    Status err = writer_.query(
        "SELECT id, sensor_key, alarm_type, start_time, ending, "
        "CAST(round((julianday(ending) - julianday(start_time)) * 86400) AS INTEGER) FROM ("
        "SELECT a.id, a.sensor_key, a.alarm_type, a.start_time, max(a.start_time, coalesce("
        "(SELECT max(d.timestamp) FROM sensor_data d WHERE d.sensor_key = a.sensor_key), a.start_time)) AS ending "
        "FROM alarm_log a WHERE a.end_time IS NULL AND a.start_time IS NOT NULL) ORDER BY id",
        {}, [&](const SqlRow& r) {
            left.push_back({r.integer(0), r.text(1), r.text(2), r.text(3), r.text(4), r.optInteger(5).value_or(0)});
        });
    if (err) {
        logf("查找上次运行未结束的报警失败: %v", *err);
        return;
    }
    if (left.empty()) return;
    writer_.exec("BEGIN");
    for (const Left& a : left)
        if (auto r = writer_.exec("UPDATE alarm_log SET end_time=?, duration=? WHERE id=?", {a.end, a.seconds, a.id});
            !r) {
            err = r.error();
            break;
        }
    if (!err)
        if (auto r = writer_.exec("COMMIT"); !r) err = r.error();
    if (err) {
        logf("关闭上次运行未结束的报警失败: %v", *err);
        if (writer_.inTransaction()) writer_.exec("ROLLBACK");
        return;
    }
    for (const Left& a : left)
        logf("上次运行未结束的报警已关闭: %s %s，开始 %s，结束于该传感器最后一条读数 %s，持续 %d 秒", a.key, a.type,
             a.start, a.end, a.seconds);
}

void Store::markMailSent(const AlarmRowRef& row) {
    if (row) queueAlarmWrite({"UPDATE alarm_log SET mail_sent=1 WHERE id=?", {}, nullptr, row});
}

void Store::markSilenced(const AlarmRowRef& row) {
    if (row) queueAlarmWrite({"INSERT OR IGNORE INTO alarm_silenced(alarm_id) VALUES(?)", {}, nullptr, row});
}

Status Store::writeNow(const std::function<Status(Connection&)>& f) {
    std::lock_guard lock(writerMutex_);
    commitLocked();
    if (closed_) return closedError();
    if (auto r = writer_.exec("BEGIN IMMEDIATE"); !r) return r.error();
    Status err = f(writer_);
    if (!err && writer_.inTransaction())
        if (auto r = writer_.exec("COMMIT"); !r) err = r.error();
    if (writer_.inTransaction()) writer_.exec("ROLLBACK");
    return err;
}

Status Store::withReader(const std::function<Status(Connection&)>& f, bool commitFirst) {
    if (commitFirst) commitReadings();
    std::optional<Connection> c;
    {
        std::unique_lock lock(readerMutex_);
        readerFree_.wait(lock, [&] {
            return readersClosed_ || !idleReaders_.empty() || openReaders_ < options_.readers;
        });
        if (readersClosed_) return closedError();
        if (!idleReaders_.empty()) {
            c = std::move(idleReaders_.back());
            idleReaders_.pop_back();
        } else {
            ++openReaders_;
        }
    }
    if (!c) {
        auto opened = Connection::open(options_.path);
        if (!opened) {
            std::lock_guard lock(readerMutex_);
            --openReaders_;
            readerFree_.notify_all();
            return opened.error();
        }
        c = std::move(opened.value());
    }
    // The connection goes back to the pool however f ends.
    struct GiveBack {
        Store& s;
        std::optional<Connection>& c;
        ~GiveBack() {
            std::lock_guard lock(s.readerMutex_);
            s.idleReaders_.push_back(std::move(*c));
            s.readerFree_.notify_all();
        }
    } giveBack{*this, c};
    return f(*c);
}

}  // namespace sensor
