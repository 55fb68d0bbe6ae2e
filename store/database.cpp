#include "store/database.h"

#include "core/format.h"
#include "core/log.h"
#include "store/directory.h"
#include "store/schema.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <optional>
#include <vector>

namespace sensor {

namespace {

// The page cache of the backlog's connection: rows are read once, in the order of the table.
constexpr int backlogCacheKiB = 256;

// Connections opened at their first use and lent out one query at a time.
class ReaderPool {
public:
    ReaderPool(size_t size, bool readOnly, int cacheKiB) : size_(size), readOnly_(readOnly), cacheKiB_(cacheKiB) {}

    Status with(const std::string& path, const std::function<Status(Connection&)>& f) {
        std::optional<Connection> c;
        {
            std::unique_lock lock(mutex_);
            free_.wait(lock, [&] { return closed_ || !idle_.empty() || open_ < size_; });
            if (closed_) return closedError();
            if (!idle_.empty()) {
                c = std::move(idle_.back());
                idle_.pop_back();
            } else {
                ++open_;
            }
        }
        if (!c) {
            auto opened = Connection::open(path, readOnly_);
            if (!opened) {
                std::lock_guard lock(mutex_);
                --open_;
                free_.notify_all();
                return opened.error();
            }
            if (cacheKiB_ > 0) opened->exec(format("PRAGMA cache_size=-%d", cacheKiB_));
            // The temporary tables of the queries of readings stay off the card.
            opened->exec("PRAGMA temp_store=MEMORY");
            c = std::move(opened.value());
        }
        // The connection goes back to the pool however f ends.
        struct GiveBack {
            ReaderPool& pool;
            std::optional<Connection>& c;
            ~GiveBack() {
                std::lock_guard lock(pool.mutex_);
                pool.idle_.push_back(std::move(*c));
                pool.free_.notify_all();
            }
        } giveBack{*this, c};
        return f(*c);
    }

    void close() {
        std::vector<Connection> closing;
        {
            std::unique_lock lock(mutex_);
            closed_ = true;
            free_.wait(lock, [&] { return idle_.size() == open_; });
            closing = std::move(idle_);
            idle_.clear();
            open_ = 0;
        }
    }

private:
    const size_t size_;
    const bool readOnly_;
    const int cacheKiB_;  // 0: SQLite's default
    std::mutex mutex_;    // never held across input or output
    std::condition_variable free_;
    std::vector<Connection> idle_;
    size_t open_ = 0;  // lent out and idle
    bool closed_ = false;
};

}  // namespace

struct Database::State {
    explicit State(const StoreOptions& o) : options(o), readers(o.readers, false, 0), backlog(1, true, backlogCacheKiB) {}

    const StoreOptions options;
    std::mutex writerMutex;  // the writer connection; held across its transactions
    Connection writer;
    bool closed = false;  // guarded by writerMutex
    ReaderPool readers;
    ReaderPool backlog;
};

std::chrono::milliseconds journalSyncAgeFor(std::chrono::seconds readInterval) {
    return std::clamp<std::chrono::milliseconds>(readInterval, std::chrono::seconds(1), std::chrono::seconds(10));
}

Database::Database(const StoreOptions& options) : s_(std::make_unique<State>(options)) {}

Database::~Database() = default;

const StoreOptions& Database::options() const { return s_->options; }

namespace {

// The tables, the index and the rollups where missing, in one transaction; the error
// is a fatal start-up line.
Status createTables(Connection& c) {
    if (auto r = c.exec("BEGIN"); !r) return Error{"创建 sensor_data 表失败:" + r.error().message};
    if (auto r = c.exec(createSensorDataSQL); !r) return Error{"创建 sensor_data 表失败:" + r.error().message};
    c.exec(createIndexSQL);
    if (auto r = c.exec(createAlarmLogSQL); !r) return Error{"创建 alarm_log 表失败:" + r.error().message};
    if (auto err = c.script(createNotificationsSQL)) logf("创建通知表失败: %v", *err);
    if (auto err = c.script(createRecordsSQL)) logf("创建审计与保存记录表失败: %v", *err);
    if (auto r = c.exec(createUplinkCursorSQL); !r) logf("创建 MQTT 上传位置表失败: %v", r.error());
    auto present = c.scalarText(
        "SELECT count(*) FROM sqlite_master WHERE (type = 'table' AND name IN ('sensor_hourly', 'sensor_daily')) "
        "OR (type = 'trigger' AND name = 'sensor_data_rollup')");
    if (!present || present->value_or("0") != "3") {
        c.exec("SAVEPOINT rollups");
        if (Status err = c.script(createRollupsSQL())) {
            logf("创建汇总表失败: %v", *err);
            c.exec("ROLLBACK TO rollups");
        }
        c.exec("RELEASE rollups");
    }
    if (auto r = c.exec("COMMIT"); !r) return Error{"创建 sensor_data 表失败:" + r.error().message};
    return {};
}

}  // namespace

Result<std::unique_ptr<Database>> Database::open(const StoreOptions& options) {
    std::error_code ec;
    const bool madeNew = !std::filesystem::exists(options.path, ec);
    auto writer = Connection::open(options.path);
    // SQLite opens the file with the handle. Only a handle that cannot be made at all
    // is an open failure; a file or directory that cannot be used shows up, as it
    // would at the first statement, as the failure to create the first table.
    if (!writer && writer.error().kind == ErrorKind::OutOfMemory)
        return Error{"打开数据库失败:" + writer.error().message};
    if (!writer) return Error{"创建 sensor_data 表失败:" + writer.error().message};
    std::unique_ptr<Database> db(new Database(options));
    Connection& c = db->s_->writer = std::move(writer.value());
    // Takes effect only on a file without tables; an existing file keeps its pages.
    c.exec(format("PRAGMA page_size=%d", options.newFilePageSize));
    // One transaction, so that a new file is written once, not once per table.
    if (Status err = createTables(c)) {
        if (c.inTransaction()) c.exec("ROLLBACK");
        return *err;
    }
    // WAL lets the dashboard's queries run while readings are written. FULL syncs the
    // WAL at each commit, so that an alarm row, an acknowledgement or an audit row
    // outlasts a power cut once committed; the readings are committed seldom
    // (StoreOptions::batchAge), so the syncs cost little wear.
    if (auto r = c.exec("PRAGMA journal_mode=WAL"); !r) logf("数据库无法启用 WAL 模式: %v", r.error());
    c.exec("PRAGMA synchronous=FULL");
    // SQLite syncs the directory when it makes the WAL, not when it makes the file itself.
    if (madeNew) (void)syncDirectory(std::filesystem::absolute(options.path, ec).parent_path().string());
    return db;
}

Database::Writer::Writer(State& s) : s_(s), lock_(s.writerMutex) {}

Connection& Database::Writer::operator*() const { return s_.writer; }

bool Database::Writer::closed() const { return s_.closed; }

void Database::Writer::close() {
    s_.closed = true;
    s_.writer = Connection();
}

Database::Writer Database::writer() { return Writer(*s_); }

Status Database::withReader(const std::function<Status(Connection&)>& f) {
    return s_->readers.with(s_->options.path, f);
}

Status Database::withBacklogReader(const std::function<Status(Connection&)>& f) {
    return s_->backlog.with(s_->options.path, f);
}

void Database::closeReaders() {
    s_->readers.close();
    s_->backlog.close();
}

Status Database::copyInto(const std::string& path, std::stop_token stop) {
    // A connection of its own: one of the pool, lent for the whole copy, would leave
    // the web workers one short meanwhile.
    auto source = Connection::open(s_->options.path);
    if (Status err = source ? source->backupInto(path, s_->options.backupStepPages, stop) : source.error())
        return Error{"复制数据库失败: " + err->message, err->kind};
    if (Status err = Connection::checkIntegrity(path, stop))
        return Error{"备份文件完整性检查未通过: " + err->message, err->kind};
    return {};
}

}  // namespace sensor
