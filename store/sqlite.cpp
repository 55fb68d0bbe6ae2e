/*
 * Wraps the SQLite C API for the store. A Connection owns one handle, opened with a busy time-out
 * and without SQLite's own mutex, and keeps one prepared statement per distinct SQL text. Each
 * exec or query clears and rebinds that statement's parameters from SqlValue variants and steps
 * it, and an InUse guard resets it on the way out. SqlRow reads the current row, with opt readers
 * that refuse values of the wrong storage class. backupInto and checkIntegrity work on whole
 * database files, and both can break off on a stop request.
 */
#include "store/sqlite.h"

#include <charconv>
#include <sqlite3.h>
#include <utility>

namespace sensor {

Error closedError() { return Error{"database is closed", ErrorKind::Closed}; }

namespace {

// Statements wait this long for a lock held by another connection before failing.
constexpr int busyTimeoutMs = 10000;

// Resets a kept statement on every path out of a scope, exceptions included, so
// that it holds no lock and no rows between uses.
class InUse {
public:
    explicit InUse(sqlite3_stmt* st) : st_(st) {}
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;
    ~InUse() { sqlite3_reset(st_); }

private:
    sqlite3_stmt* st_;
};

ErrorKind kindOf(int rc) {
    // Masks to the low byte, the primary result code, so an extended code such as a busy variant
    // still maps to Busy; with extended codes switched off at open, the mask changes nothing.
    switch (rc & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return ErrorKind::Busy;
    case SQLITE_FULL: return ErrorKind::DiskFull;
    case SQLITE_NOMEM: return ErrorKind::OutOfMemory;
    default: return ErrorKind::Other;
    }
}

// sqlite3_errmsg describes the connection's most recent failure, so this must be called right
// after the failing call, before another statement runs on c.
Error sqlError(sqlite3* c, int rc) { return Error{sqlite3_errmsg(c), kindOf(rc)}; }

Error stoppingError() { return Error{"broken off: the program is stopping"}; }

Status bindAll(sqlite3* c, sqlite3_stmt* st, const std::vector<SqlValue>& params) {
    for (size_t i = 0; i < params.size(); ++i) {
        int idx = static_cast<int>(i) + 1;
        int rc = std::visit(
            [&](auto&& v) -> int {
                using V = std::decay_t<decltype(v)>;
                // Each SqlValue alternative maps to one bind function, and the indices count from
                // 1. SQLITE_TRANSIENT on the text branch makes SQLite copy the string, so the
                // binding does not depend on params outliving the call.
                if constexpr (std::is_same_v<V, std::nullptr_t>) return sqlite3_bind_null(st, idx);
                else if constexpr (std::is_same_v<V, long long>) return sqlite3_bind_int64(st, idx, v);
                else if constexpr (std::is_same_v<V, double>) return sqlite3_bind_double(st, idx, v);
                else return sqlite3_bind_text(st, idx, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
            },
            params[i]);
        if (rc != SQLITE_OK) return sqlError(c, rc);
    }
    return {};
}

template <class T>
std::optional<T> parsed(const std::string& t) {
    T v{};
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // Only a string used up entirely counts: "12.5" gives 12.5, while "12.5x", " 12", "+5" or an
    // out-of-range number give nothing, since from_chars skips no whitespace and takes no plus
    // sign.
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return v;
}

}  // namespace

bool SqlRow::isNull(int col) const { return sqlite3_column_type(stmt, col) == SQLITE_NULL; }
std::string SqlRow::text(int col) const {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
    // A NULL column yields a null pointer and so an empty string. The length comes from
    // column_bytes, asked after column_text so it is that of the text form, and it keeps embedded
    // zero bytes.
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt, col))) : std::string();
}
long long SqlRow::integer(int col) const { return sqlite3_column_int64(stmt, col); }
double SqlRow::real(int col) const { return sqlite3_column_double(stmt, col); }

std::optional<std::string> SqlRow::optText(int col) const {
    if (isNull(col)) return std::nullopt;
    return text(col);
}

std::optional<double> SqlRow::optNumber(int col) const {
    // Integers and reals both come back as double. Text and blobs pass only if their whole content
    // parses, so "21.5" gives 21.5 and "n/a" gives nothing.
    switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
        return real(col);
    case SQLITE_TEXT:
    case SQLITE_BLOB:
        return parsed<double>(text(col));
    default:
        return std::nullopt;
    }
}

std::optional<long long> SqlRow::optInteger(int col) const {
    // A REAL column gives nothing even when whole, e.g. 3.0. Text must parse entirely as an
    // integer, so "42" gives 42 and "4.2" gives nothing.
    switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_INTEGER:
        return integer(col);
    case SQLITE_TEXT:
        return parsed<long long>(text(col));
    default:
        return std::nullopt;
    }
}

std::optional<bool> SqlRow::optFlag(int col) const {
    if (sqlite3_column_type(stmt, col) != SQLITE_INTEGER) return std::nullopt;
    long long v = integer(col);
    if (v != 0 && v != 1) return std::nullopt;
    return v == 1;
}

Result<Connection> Connection::open(const std::string& path, bool readOnly) {
    sqlite3* c = nullptr;
    const int mode = readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    // SQLITE_OPEN_NOMUTEX leaves the handle without SQLite's own serialisation, so one Connection
    // must be used by one thread at a time.
    int rc = sqlite3_open_v2(path.c_str(), &c, mode | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open can still leave a handle that carries the message and must be closed. No
        // handle at all means SQLite could not allocate one, and sqlite3_close on null does
        // nothing.
        Error e = c ? sqlError(c, rc) : Error{"out of memory", ErrorKind::OutOfMemory};
        sqlite3_close(c);
        return e;
    }
    sqlite3_busy_timeout(c, busyTimeoutMs);
    sqlite3_extended_result_codes(c, 0);
    return Connection(c);
}

Connection::Connection(Connection&& o) noexcept
    : c_(std::exchange(o.c_, nullptr)), statements_(std::exchange(o.statements_, {})) {}

Connection& Connection::operator=(Connection&& o) noexcept {
    if (this != &o) {
        closeAll();
        c_ = std::exchange(o.c_, nullptr);
        statements_ = std::exchange(o.statements_, {});
    }
    return *this;
}

Connection::~Connection() { closeAll(); }

void Connection::closeAll() {
    for (auto& [sql, st] : statements_) sqlite3_finalize(st);
    statements_.clear();
    sqlite3_close_v2(c_);
    c_ = nullptr;
}

Result<sqlite3_stmt*> Connection::prepared(std::string_view sql, const std::vector<SqlValue>& params) {
    if (!c_) return closedError();
    // The cache is keyed by the full SQL text, so two texts that differ only in spacing are
    // prepared separately; a text that fails to prepare is not stored.
    auto it = statements_.find(std::string(sql));
    if (it == statements_.end()) {
        sqlite3_stmt* st = nullptr;
        if (int rc = sqlite3_prepare_v2(c_, sql.data(), static_cast<int>(sql.size()), &st, nullptr); rc != SQLITE_OK)
            return sqlError(c_, rc);
        it = statements_.emplace(std::string(sql), st).first;
    }
    // Earlier values are cleared so that a call with fewer params than the statement has
    // placeholders binds NULL to the rest, rather than reusing the last call's values.
    sqlite3_clear_bindings(it->second);
    if (auto err = bindAll(c_, it->second, params)) return *err;
    return it->second;
}

Result<long long> Connection::exec(std::string_view sql, const std::vector<SqlValue>& params) {
    auto st = prepared(sql, params);
    if (!st) return st.error();
    InUse use(st.value());
    int rc;
    while ((rc = sqlite3_step(st.value())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return sqlError(c_, rc);
    return static_cast<long long>(sqlite3_changes(c_));
}

long long Connection::lastInsertId() const { return c_ ? sqlite3_last_insert_rowid(c_) : 0; }

Status Connection::script(const std::string& sql) {
    if (!c_) return closedError();
    char* message = nullptr;
    const int rc = sqlite3_exec(c_, sql.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return {};
    Error e{message ? message : sqlite3_errmsg(c_), kindOf(rc)};
    sqlite3_free(message);
    return e;
}

Status Connection::query(std::string_view sql, const std::vector<SqlValue>& params,
                         const std::function<void(const SqlRow&)>& onRow) {
    auto st = prepared(sql, params);
    if (!st) return st.error();
    InUse use(st.value());
    int rc;
    bool any = false;
    while ((rc = sqlite3_step(st.value())) == SQLITE_ROW) {
        any = true;
        onRow(SqlRow{st.value()});
    }
    if (rc != SQLITE_DONE && !any) return sqlError(c_, rc);
    return {};
}

bool Connection::inTransaction() const { return c_ && sqlite3_get_autocommit(c_) == 0; }

Result<std::optional<std::string>> Connection::scalarText(std::string_view sql, const std::vector<SqlValue>& params) {
    std::optional<std::string> value;
    bool first = true;
    Status err = query(sql, params, [&](const SqlRow& row) {
        if (first) value = row.optText(0);
        first = false;
    });
    if (err) return *err;
    return value;
}

Status Connection::backupInto(const std::string& path, int pagesPerStep, std::stop_token stop) {
    if (!c_) return closedError();
    auto dest = Connection::open(path);
    if (!dest) return dest.error();
    // Without a read transaction of its own, each step would read the newest commit,
    // and a commit between two steps would start the copy over: under the writer's
    // steady commits it might never end.
    if (auto r = exec("BEGIN"); !r) return r.error();
    Status err;
    // BEGIN alone is deferred and takes no snapshot; this first read is what fixes the read
    // transaction that the backup steps then share.
    if (auto r = scalarText("SELECT count(*) FROM sqlite_master"); !r) err = r.error();
    sqlite3_backup* b = err ? nullptr : sqlite3_backup_init(dest->c_, "main", c_, "main");
    if (!err && !b) err = sqlError(dest->c_, sqlite3_errcode(dest->c_));
    if (b) {
        int rc = SQLITE_OK;
        while (rc == SQLITE_OK && !stop.stop_requested()) rc = sqlite3_backup_step(b, pagesPerStep);
        const int finished = sqlite3_backup_finish(b);
        if (rc == SQLITE_OK) err = stoppingError();
        else if (rc != SQLITE_DONE) err = sqlError(dest->c_, finished != SQLITE_OK ? finished : rc);
    }
    if (inTransaction()) exec("ROLLBACK");
    // The copy carries the WAL mark of its source; as a plain file it is read alone,
    // without a -wal or -shm file appearing beside it.
    if (!err)
        if (auto r = dest->exec("PRAGMA journal_mode=DELETE"); !r) err = r.error();
    return err;
}

Status Connection::checkIntegrity(const std::string& path, std::stop_token stop) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    // Wrapping raw at once closes the handle on every return, including the one right after a
    // failed open.
    Connection c(raw);
    if (rc != SQLITE_OK) return raw ? sqlError(raw, rc) : Error{"out of memory", ErrorKind::OutOfMemory};
    // The check of a large file takes a while: SQLite asks every 1000 steps of its
    // program whether to go on.
    sqlite3_progress_handler(
        raw, 1000, [](void* s) { return static_cast<std::stop_token*>(s)->stop_requested() ? 1 : 0; }, &stop);
    std::vector<std::string> answer;
    Status err = c.query("PRAGMA integrity_check", {}, [&](const SqlRow& row) { answer.push_back(row.text(0)); });
    // Checked before err because an interrupted check fails with an error that only reflects the
    // stop.
    if (stop.stop_requested()) return stoppingError();
    if (err) return err;
    if (answer.size() == 1 && answer[0] == "ok") return {};
    return Error{"integrity_check: " + (answer.empty() ? std::string("no answer") : answer[0])};
}

}  // namespace sensor
