#include "store/store.h"

#include "core/format.h"
#include "core/log.h"
#include "store/schema.h"

#include <set>

namespace sensor {

namespace {

const char* const insertReadingSQL =
    "INSERT INTO sensor_data(sensor_key, timestamp, temperature, humidity) VALUES(?, ?, ?, ?)";

// A queue this long is written even before its gateway's cycle ends.
constexpr size_t maxQueuedReadings = 1000;

}  // namespace

Store::Store(const StoreOptions& options) : options_(options) {}

Store::~Store() { close(); }

void Store::close() {
    {
        std::lock_guard lock(writeMutex_);
        commitLocked();
        closed_ = true;
        writer_ = Connection();
    }
    std::unique_lock lock(readerMutex_);
    readersClosed_ = true;
    readerFree_.wait(lock, [&] { return idleReaders_.size() == openReaders_; });
    idleReaders_.clear();
    openReaders_ = 0;
}

Result<std::unique_ptr<Store>> Store::open(const StoreOptions& options) {
    auto writer = Connection::open(options.path);
    // SQLite opens the file with the handle. Only a handle that cannot be made at all
    // is an open failure; a file or directory that cannot be used shows up, as it
    // would at the first statement, as the failure to create the first table.
    if (!writer && writer.error().message == outOfMemoryText) return Error{"打开数据库失败:" + writer.error().message};
    if (!writer) return Error{"创建 sensor_data 表失败:" + writer.error().message};
    std::unique_ptr<Store> store(new Store(options));
    Connection& c = store->writer_ = std::move(writer.value());
    // Takes effect only on a file without tables; an existing file keeps its pages.
    c.exec(format("PRAGMA page_size=%d", options.newFilePageSize));
    if (auto r = c.exec(createSensorDataSQL); !r) return Error{"创建 sensor_data 表失败:" + r.error().message};
    c.exec(createIndexSQL);
    if (auto r = c.exec(createAlarmLogSQL); !r) return Error{"创建 alarm_log 表失败:" + r.error().message};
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
            return store;
        }
    }
    auto pending = c.scalarText("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'rollup_build'");
    store->rollupsReady_ = pending && pending->value_or("1") == "0";
    return store;
}

void Store::append(PendingReading reading) {
    std::lock_guard lock(writeMutex_);
    if (queue_.empty()) oldestQueued_ = nowInstant().mono;
    queue_.push_back(std::move(reading));
    if (queue_.size() >= maxQueuedReadings) commitLocked();
}

void Store::commitIfDue() {
    std::lock_guard lock(writeMutex_);
    if (oldestQueued_ && nowInstant().mono - *oldestQueued_ >= options_.batchAge) commitLocked();
}

void Store::commitReadings() {
    std::lock_guard lock(writeMutex_);
    commitLocked();
}

void Store::commitLocked() {
    if (queue_.empty() || closed_) return;
    std::vector<PendingReading> batch = std::exchange(queue_, {});
    oldestQueued_.reset();
    auto failed = [&](const Error& e) {
        std::set<std::string> gateways;
        for (const auto& r : batch)
            if (gateways.insert(r.gateway).second) logf("[%s] 数据库写入失败: %v", r.gateway, e);
    };
    uint64_t inserted = 0;
    auto lost = [&](uint64_t readings) { writeFailures_ += readings; };
    if (auto r = writer_.exec("BEGIN"); !r) {
        lost(batch.size());
        return failed(r.error());
    }
    for (const auto& r : batch) {
        auto done = writer_.exec(insertReadingSQL, {r.sensorKey, r.timestamp, r.temperature, r.humidity});
        if (done) {
            ++inserted;
        } else {
            lost(1);
            logf("[%s] 数据库写入失败: %v", r.gateway, done.error());
        }
    }
    // A failed statement may have ended the transaction already.
    if (!writer_.inTransaction()) return lost(inserted);
    if (auto r = writer_.exec("COMMIT"); !r) {
        lost(inserted);
        failed(r.error());
        writer_.exec("ROLLBACK");
        return;
    }
    readingsStored_ += inserted;
}

// Failures of the alarm rows are not reported; the alarm moves on regardless.
Result<long long> Store::writeAlarmRow(std::string_view sql, const std::vector<SqlValue>& params) {
    std::lock_guard lock(writeMutex_);
    commitLocked();
    auto done = writer_.exec(sql, params);
    if (!done) return done.error();
    return writer_.lastInsertId();
}

std::optional<long long> Store::openAlarm(const std::string& key, const std::string& alarmType, double threshold,
                                          double value, const std::string& startTime) {
    auto id = writeAlarmRow("INSERT INTO alarm_log(sensor_key, alarm_type, threshold, current_value, start_time, "
                            "mail_sent) \n\t\t\t         VALUES(?,?,?,?,?,0)",
                            {key, alarmType, threshold, value, startTime});
    if (!id) return std::nullopt;
    return id.value();
}

void Store::closeAlarm(const std::string& key, const std::string& alarmType, const std::string& endTime,
                       long long seconds) {
    writeAlarmRow(
        "UPDATE alarm_log SET end_time=?, duration=? WHERE sensor_key=? AND alarm_type=? AND end_time IS NULL",
        {endTime, seconds, key, alarmType});
}

void Store::markMailSent(long long alarmId) {
    writeAlarmRow("UPDATE alarm_log SET mail_sent=1 WHERE id=?", {alarmId});
}

Status Store::withReader(const std::function<Status(Connection&)>& f) {
    commitReadings();
    std::optional<Connection> c;
    {
        std::unique_lock lock(readerMutex_);
        readerFree_.wait(lock, [&] {
            return readersClosed_ || !idleReaders_.empty() || openReaders_ < options_.readers;
        });
        if (readersClosed_) return Error{closedDatabaseText};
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
