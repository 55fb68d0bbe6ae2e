// The database ./data.db: schema, statements and retention.
//
// One writer connection serves every INSERT, UPDATE and DELETE; queries run on a
// small pool of reader connections. In WAL mode readers and the writer do not block
// each other, so a long dashboard query never delays the store of a reading, and a
// busy time-out covers the rest (checkpoints, another process).
#pragma once

#include "core/error.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

using SqlValue = std::variant<std::nullptr_t, long long, double, std::string>;

struct Database;

// The column values of one result row.
struct SqlRow {
    sqlite3_stmt* stmt;
    bool isNull(int col) const;
    int type(int col) const;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL
    std::string text(int col) const;
    long long integer(int col) const;
    double real(int col) const;
};

// Opens path (created on first write). Fails only when no handle can be made.
Result<std::shared_ptr<Database>> openDatabase(const std::string& path);

// Runs one statement on the writer connection with its parameters bound.
// Returns the number of rows changed.
Result<long long> dbExec(Database& d, std::string_view sql, const std::vector<SqlValue>& params = {});

// Runs one query on a reader connection and calls onRow for each row. When the
// row stream breaks off after the first row, the rows so far stand and no error is
// returned; an error before any row (the statement cannot run) is returned.
Status dbQuery(Database& d, std::string_view sql, const std::vector<SqlValue>& params,
               const std::function<void(const SqlRow&)>& onRow);

// The statements that create the schema, as SQLite keeps them.
extern const char* const createSensorDataSQL;
extern const char* const createIndexSQL;
extern const char* const createAlarmLogSQL;

// Opens ./data.db into the shared db and creates the tables and the index where
// missing; ends the process with the fatal line on failure.
void initDB();

// Deletes readings older than 30 days and logs how many went.
void cleanOldData();

// Runs cleanOldData now and at every local midnight, forever.
void cleanOldDataRoutine();
