// The one owner of ./data.db. Every SQL statement of the program is in store/. The
// store is made of parts, each over the one database (store/database.h) that owns
// the connections, each with its own header:
//   readings()  the journal, the queue and its batched commits, the writer thread,
//               the uplink's backlog and cursor (store/readings.h)
//   alarmLog()  alarm rows, acknowledgements, silences (store/alarm_log.h)
//   outbox()    the notification events and their deliveries (store/outbox.h)
//   records()   the hash-chained audit trail and kept readings (store/records.h)
//   history()   the queries of the API, the rollups, retention, the report and the
//               export (store/history.h)
// A module that needs one part takes that part, not the store.
//
// Threads: every member function of the store and of its parts may be called from
// any thread; each part's header says which locks it takes.
#pragma once

#include "core/error.h"
#include "store/alarm_log.h"
#include "store/database.h"
#include "store/history.h"
#include "store/outbox.h"
#include "store/readings.h"
#include "store/records.h"

#include <memory>
#include <stop_token>
#include <string>

namespace sensor {

class Store {
public:
    // Opens the database and creates the tables, the index and the rollups where
    // missing, then commits the readings that the journal holds beyond the last
    // commit (those a crash left), with a log line, and closes the alarm rows an
    // earlier run left open. The error is the whole fatal start-up line
    // ("创建 sensor_data 表失败:…").
    static Result<std::unique_ptr<Store>> open(const StoreOptions& options);
    ~Store();  // as close()
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Commits the queue and closes every connection, for the end of the process;
    // afterwards writes are dropped and queries fail. Waits for the queries in
    // progress. Call once the threads that append have stopped.
    void close();

    Readings& readings();
    AlarmLog& alarmLog();
    Outbox& outbox();
    Records& records();
    History& history();

    // Copies the database, the queue committed first, into the file at path (empty
    // or new) and checks the copy (Database::copyInto; store/backup.h names, keeps
    // and removes the files).
    Status backupInto(const std::string& path, std::stop_token stop);

private:
    struct Parts;
    explicit Store(std::unique_ptr<Database> db);
    std::unique_ptr<Parts> parts_;
};

}  // namespace sensor
