// The connections to ./data.db, which the parts of the store (store/store.h) share:
// the one writer connection under its lock, a small pool of reader connections lent
// out a query at a time, the connection of the uplink's backlog, and the schema made
// at the open. Used by store/ alone.
//
// Threads: every member function may be called from any thread. The writer's lock is
// held across each transaction on it (a commit, a retention statement, a rollup
// day); the pools' lock is never held across input or output.
#pragma once

#include "core/error.h"
#include "store/sqlite.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

namespace sensor {

struct StoreOptions {
    std::string path = "./data.db";
    long hourlyRetentionDays = 366;   // hourly rollups
    long dailyRetentionDays = 3660;   // daily rollups
    long recordRetentionDays = 1830;  // kept readings
    size_t readers = 4;               // reader connections at most
    // Readings wait in memory (and in the synced journal) at most this long before
    // the writer commits them, unless a statement or an audit row, a full queue, a
    // rare query (report, export, backup) or the end of the process commits them
    // earlier: each commit rewrites some pages of the index per sensor, however few
    // readings it holds, so fewer commits mean less flash wear.
    std::chrono::seconds batchAge{300};
    // The journal is synced once the newest record written since the last sync is a
    // second old (the pollers' burst of a cycle is over), or the oldest is this old
    // (a burst that goes on): see journalSyncAgeFor.
    std::chrono::milliseconds journalSyncAge{7500};
    // A queue this long is committed without waiting for its age. A queued reading
    // takes some 150 B (the 120 B record of a 64-bit build, its time text; up to as
    // much again while the queue's vector grows), so the queue stays under 12 MB;
    // more waits only while another program holds the database's lock (Readings::
    // commit). 1,000 sensors every 10 s queue 30,000 readings in a batch of 300 s.
    size_t maxQueuedReadings = 40000;
    // Page size of a database file made new. 1 KB pages would halve the flash wear
    // again but make the queries of raw readings two to three times slower.
    int newFilePageSize = 4096;
    // Pages a backup copies per step (1 MiB of 4 KiB pages): a stop waits for one step.
    int backupStepPages = 256;
};

// The journalSyncAge for readings taken every readInterval: one interval, so that a
// power cut loses no reading older than that, but at most 10 s, so that a burst of a
// long interval that goes on still waits no longer than that; at least a second. A
// cycle's burst that ends within it (20 sensors 200 ms apart take 4 s) is synced
// once, a second after its last reading.
std::chrono::milliseconds journalSyncAgeFor(std::chrono::seconds readInterval);

class Database {
    struct State;

public:
    // Opens the file and creates the tables, the index and the rollups where missing.
    // The error is the whole fatal start-up line ("创建 sensor_data 表失败:…").
    static Result<std::unique_ptr<Database>> open(const StoreOptions& options);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    const StoreOptions& options() const;

    // The writer connection with its lock held for as long as this object lives.
    class Writer {
    public:
        Connection& operator*() const;
        Connection* operator->() const { return &**this; }
        // After close(): statements fail with closedError().
        bool closed() const;
        // Closes the writer connection for good, for the end of the process.
        void close();

    private:
        friend class Database;
        explicit Writer(State& s);
        State& s_;
        std::unique_lock<std::mutex> lock_;
    };
    // Waits for the writer's lock.
    Writer writer();

    // Runs f with a reader connection of the pool, waiting while all of them are lent
    // out; closedError() once the readers are closed.
    Status withReader(const std::function<Status(Connection&)>& f);
    // Runs f with the one connection for reading the readings in id order, waiting
    // while it is lent out: read-only, with a small page cache, since a backlog of a
    // million rows is read once, in order, and would otherwise fill a pooled
    // connection's cache for good.
    Status withBacklogReader(const std::function<Status(Connection&)>& f);
    // Closes the reader connections, waiting for those lent out; afterwards withReader
    // and withBacklogReader fail.
    void closeReaders();

    // Copies the database into the file at path (empty or new) and reads the copy
    // through with PRAGMA integrity_check. The copy comes from one read snapshot of a
    // connection of its own, in steps of backupStepPages: in WAL mode the writer
    // commits meanwhile as always, and no reader of the pool is taken. Breaks off
    // between two steps when stop is requested (an error; the caller removes the file).
    Status copyInto(const std::string& path, std::stop_token stop);

private:
    explicit Database(const StoreOptions& options);
    std::unique_ptr<State> s_;
};

}  // namespace sensor
