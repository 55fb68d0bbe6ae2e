/*
 * Keeps the SQLite database behind one writer connection, used only under a mutex, and a pool of
 * reader connections opened on demand and returned after each query. Each statement is prepared
 * with its parameters bound by position from SqlValue, stepped to the end and finalized within the
 * same call. A SqlRow reads the statement that is current inside onRow, so it is valid only there.
 * initDB sets the shared db that every other function here dereferences, creates the schema and
 * switches to WAL; cleanOldDataRoutine then trims old readings once a day.
 */
#include "core/db.h"

#include "core/clock.h"
#include "core/log.h"
#include "core/state.h"

#include <mutex>
#include <sqlite3.h>

// cleanOldData compares timestamp as text against SQLite's datetime() in local time, so that
// comparison holds only for values stored in that same form.
const char* const createSensorDataSQL =
    "CREATE TABLE IF NOT EXISTS sensor_data (\n"
    "\t\tid INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "\t\tsensor_key TEXT NOT NULL,\n"
    "\t\ttimestamp DATETIME NOT NULL,\n"
    "\t\ttemperature REAL,\n"
    "\t\thumidity REAL\n"
    "\t);";

const char* const createIndexSQL =
    "CREATE INDEX IF NOT EXISTS idx_sensor_key_timestamp ON sensor_data(sensor_key, timestamp);";

const char* const createAlarmLogSQL =
    "CREATE TABLE IF NOT EXISTS alarm_log (\n"
    "\t\tid INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "\t\tsensor_key TEXT NOT NULL,\n"
    "\t\talarm_type TEXT NOT NULL,\n"
    "\t\tthreshold REAL NOT NULL,\n"
    "\t\tcurrent_value REAL NOT NULL,\n"
    "\t\tstart_time DATETIME NOT NULL,\n"
    "\t\tend_time DATETIME,\n"
    "\t\tduration INTEGER DEFAULT 0,\n"
    "\t\tmail_sent BOOLEAN DEFAULT 0\n"
    "\t);";

namespace {

// Statements wait this long for a lock held by another connection before failing.
constexpr int busyTimeoutMs = 10000;

}  // namespace

// writer is used only under writerMutex, and idleReaders only under poolMutex. Connections are
// opened with SQLITE_OPEN_NOMUTEX, so each must be used by one thread at a time; the writer lock
// and the take-and-return of readers keep it that way.
struct Database {
    std::string path;
    std::mutex writerMutex;
    sqlite3* writer = nullptr;
    std::mutex poolMutex;
    std::vector<sqlite3*> idleReaders;
};

namespace {

const std::string outOfMemory = "out of memory";

// sqlite3_open_v2 leaves the handle null only when it cannot allocate one, and that case is given
// the outOfMemory text that initDB tests for.
std::string connectionError(sqlite3* c) { return c ? sqlite3_errmsg(c) : outOfMemory; }

Result<sqlite3*> openConnection(const std::string& path) {
    sqlite3* c = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &c, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        std::string m = connectionError(c);
        // On failure SQLite may still have made a handle that holds the message. The message is
        // read first and the handle closed after; sqlite3_close accepts null as well.
        sqlite3_close(c);
        return Error{m};
    }
    sqlite3_busy_timeout(c, busyTimeoutMs);
    sqlite3_extended_result_codes(c, 0);
    return c;
}

Status bindAll(sqlite3* c, sqlite3_stmt* st, const std::vector<SqlValue>& params) {
    for (size_t i = 0; i < params.size(); ++i) {
        // SQLite parameter indexes start at 1, so params[0] binds ?1.
        int idx = static_cast<int>(i) + 1;
        int rc = std::visit(
            [&](auto&& v) -> int {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, std::nullptr_t>) return sqlite3_bind_null(st, idx);
                else if constexpr (std::is_same_v<V, long long>) return sqlite3_bind_int64(st, idx, v);
                else if constexpr (std::is_same_v<V, double>) return sqlite3_bind_double(st, idx, v);
                else return sqlite3_bind_text(st, idx, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
            },
            params[i]);
        if (rc != SQLITE_OK) return Error{sqlite3_errmsg(c)};
    }
    return {};
}

Result<sqlite3_stmt*> prepare(sqlite3* c, std::string_view sql, const std::vector<SqlValue>& params) {
    sqlite3_stmt* st = nullptr;
    // Passing the view's size lets sql be a view that is not NUL-terminated. Only the first
    // statement in it is compiled; any text after it is ignored.
    if (sqlite3_prepare_v2(c, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK)
        return Error{sqlite3_errmsg(c)};
    if (auto err = bindAll(c, st, params)) {
        // On a bind failure the statement is finalized, so the caller gets either a ready
        // statement or an error, never something half-bound to release.
        sqlite3_finalize(st);
        return *err;
    }
    return st;
}

}  // namespace

bool SqlRow::isNull(int col) const { return sqlite3_column_type(stmt, col) == SQLITE_NULL; }
int SqlRow::type(int col) const { return sqlite3_column_type(stmt, col); }
std::string SqlRow::text(int col) const {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
    // sqlite3_column_bytes is called after sqlite3_column_text, so the length matches the text
    // just fetched. A NULL column reads as an empty string.
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt, col))) : std::string();
}
long long SqlRow::integer(int col) const { return sqlite3_column_int64(stmt, col); }
double SqlRow::real(int col) const { return sqlite3_column_double(stmt, col); }

Result<std::shared_ptr<Database>> openDatabase(const std::string& path) {
    auto writer = openConnection(path);
    if (!writer) return writer.error();
    auto d = std::make_shared<Database>();
    d->path = path;
    d->writer = writer.value();
    return d;
}

Result<long long> dbExec(Database& d, std::string_view sql, const std::vector<SqlValue>& params) {
    // The lock covers prepare, step and finalize, because the writer connection and its
    // sqlite3_changes count are shared by all callers.
    std::lock_guard lock(d.writerMutex);
    auto st = prepare(d.writer, sql, params);
    if (!st) return st.error();
    int rc;
    // Any rows the statement yields are stepped past and dropped; only the final code counts.
    while ((rc = sqlite3_step(st.value())) == SQLITE_ROW) {
    }
    Result<long long> result = rc == SQLITE_DONE ? Result<long long>(static_cast<long long>(sqlite3_changes(d.writer)))
                                                 : Result<long long>(Error{sqlite3_errmsg(d.writer)});
    sqlite3_finalize(st.value());
    return result;
}

Status dbQuery(Database& d, std::string_view sql, const std::vector<SqlValue>& params,
               const std::function<void(const SqlRow&)>& onRow) {
    // A reader is taken from the pool under poolMutex and then used without that lock, so queries
    // on different threads run in parallel. When the pool is empty a new connection is opened, so
    // the pool grows to the largest number of queries that have run at once.
    sqlite3* c = nullptr;
    {
        std::lock_guard lock(d.poolMutex);
        if (!d.idleReaders.empty()) {
            c = d.idleReaders.back();
            d.idleReaders.pop_back();
        }
    }
    if (!c) {
        auto opened = openConnection(d.path);
        if (!opened) return opened.error();
        c = opened.value();
    }
    Status result;
    auto st = prepare(c, sql, params);
    if (!st) {
        result = st.error();
    } else {
        int rc;
        bool any = false;
        while ((rc = sqlite3_step(st.value())) == SQLITE_ROW) {
            any = true;
            onRow(SqlRow{st.value()});
        }
        if (rc != SQLITE_DONE && !any) result = Error{sqlite3_errmsg(c)};
        sqlite3_finalize(st.value());
    }
    // The connection goes back to the pool even when prepare failed, so a failing statement does
    // not use up a connection.
    std::lock_guard lock(d.poolMutex);
    d.idleReaders.push_back(c);
    return result;
}

void initDB() {
    auto opened = openDatabase("./data.db");
    // SQLite opens the file with the handle. Only a handle that cannot be made at all
    // is an open failure; a file or directory that cannot be used shows up, as it
    // would at the first statement, as the failure to create the first table.
    if (!opened && opened.error().message == outOfMemory) fatal("打开数据库失败:" + opened.error().message);
    if (!opened) fatal("创建 sensor_data 表失败:" + opened.error().message);
    // From here on the shared db is set, which every other function in this file requires.
    db = opened.value();
    if (auto r = dbExec(*db, createSensorDataSQL); !r) fatal("创建 sensor_data 表失败:" + r.error().message);
    dbExec(*db, createIndexSQL);
    if (auto r = dbExec(*db, createAlarmLogSQL); !r) fatal("创建 alarm_log 表失败:" + r.error().message);
    // WAL lets the dashboard's queries run while readings are written.
    if (auto r = dbExec(*db, "PRAGMA journal_mode=WAL"); !r) logf("数据库无法启用 WAL 模式: %v", r.error());
}

void cleanOldData() {
    // For example, a run at 02:00 local time deletes every reading stamped before 02:00 thirty
    // days earlier. alarm_log is left untouched.
    auto r = dbExec(*db, "DELETE FROM sensor_data WHERE timestamp < datetime('now', 'localtime','-30 days')");
    if (!r) {
        logLine("清理旧数据失败: " + r.error().message);
        return;
    }
    if (r.value() > 0) logf("已清理 %d 条超过30天的旧数据", r.value());
}

void cleanOldDataRoutine() {
    for (;;) {
        cleanOldData();
        WallTime now = nowInstant().wall;
        // The sleep is worked out from the wall clock on every round, so each cleanup after the
        // first one at start lands on local midnight however long the previous run took.
        sleepFor(nextLocalMidnight(now) - now);
    }
}
