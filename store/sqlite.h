// The SQLite layer underneath the store: connections, statements that are always
// finalised, and one row at a time. Used by store/ alone.
#pragma once

#include "core/error.h"

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace sensor {

// The error of every statement on a closed connection.
Error closedError();

using SqlValue = std::variant<std::nullptr_t, long long, double, std::string>;

// The column values of the current row of a statement.
struct SqlRow {
    sqlite3_stmt* stmt;
    bool isNull(int col) const;
    std::string text(int col) const;
    long long integer(int col) const;
    double real(int col) const;
    // Nothing when the value cannot be read as the type (a null, a blob, text that is no number).
    std::optional<std::string> optText(int col) const;
    std::optional<double> optNumber(int col) const;
    std::optional<long long> optInteger(int col) const;
    // A stored 0 or 1 only.
    std::optional<bool> optFlag(int col) const;
};

// One open connection; closed (with every statement it made finalised) when destroyed.
// Statements are prepared once per text and kept, since preparing an insert also
// compiles the trigger it fires.
class Connection {
public:
    // Opens path for reading and writing, created on first write (or, readOnly, an
    // existing file for reading only), with the busy time-out set.
    // Errors of this class carry the kind of SQLite's result code: Busy for a lock held
    // by another connection beyond the busy time-out, DiskFull, OutOfMemory (also when
    // not even a handle could be made), Closed, else Other.
    static Result<Connection> open(const std::string& path, bool readOnly = false);
    Connection() = default;
    Connection(Connection&& o) noexcept;
    Connection& operator=(Connection&& o) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Runs one statement with its parameters bound; the number of rows changed.
    Result<long long> exec(std::string_view sql, const std::vector<SqlValue>& params = {});
    // Runs statements separated by semicolons, without parameters.
    Status script(const std::string& sql);
    // Calls onRow for each row. When the row stream breaks off after the first row,
    // the rows so far stand and no error is returned; an error before any row is returned.
    Status query(std::string_view sql, const std::vector<SqlValue>& params,
                 const std::function<void(const SqlRow&)>& onRow);
    // The rowid of the last row this connection inserted.
    long long lastInsertId() const;
    // True while a transaction begun on this connection is open.
    bool inTransaction() const;
    // The first column of the first row, when there is one and it is not null.
    Result<std::optional<std::string>> scalarText(std::string_view sql, const std::vector<SqlValue>& params = {});

    // Copies this connection's database into the file at path (empty or new),
    // pagesPerStep pages at a time, all from one read transaction: commits of other
    // connections between two steps neither wait for the copy (WAL) nor start it over.
    // The copy is then a file of its own (journal_mode DELETE, nothing beside it).
    // Breaks off between two steps when stop is requested. Call outside a transaction.
    Status backupInto(const std::string& path, int pagesPerStep, std::stop_token stop);
    // Reads the database file at path through with PRAGMA integrity_check, read-only:
    // an error with SQLite's first complaint unless it answers "ok". Breaks off when
    // stop is requested.
    static Status checkIntegrity(const std::string& path, std::stop_token stop = {});

private:
    explicit Connection(sqlite3* c) : c_(c) {}
    // The kept statement for sql, reset and with params bound.
    Result<sqlite3_stmt*> prepared(std::string_view sql, const std::vector<SqlValue>& params);
    void closeAll();

    sqlite3* c_ = nullptr;
    std::unordered_map<std::string, sqlite3_stmt*> statements_;
};

}  // namespace sensor
