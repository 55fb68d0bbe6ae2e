// The one owner of ./data.db: the schema, the writes of readings (journaled, then
// batched) and alarm rows, the queries of the API, the hourly and daily rollups,
// retention and the copies of the backups. Every SQL statement of the program is in
// store/.
//
// Threads: the pollers append readings and the alarm engine queues alarm rows; both
// only take the queue's lock, which nothing holds across disk input or output, so
// that a database locked by another program never holds up collection. The writer
// thread (runWriter) commits the queue; a query commits it first on its own thread,
// so that the API sees every reading taken. Commits, retention and rollup builds use
// the one writer connection under its lock; queries use a small pool of reader
// connections. Every member function may be called from any thread.
#pragma once

#include "core/clock.h"
#include "core/error.h"
#include "core/notify_event.h"
#include "store/chain.h"
#include "store/journal.h"
#include "store/sqlite.h"

#include <atomic>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace sensor {

// One reading waiting for the next commit; gateway names it in failure lines.
struct PendingReading {
    std::string gateway;
    std::string sensorKey;
    std::string timestamp;  // "2025-03-07 08:05:09", local time
    double temperature = 0;
    double humidity = 0;
};

// The alarm_log row of an alarm, known once its insert is committed: the alarm
// engine decides without waiting for the database and hands this on to the mail.
using AlarmRowRef = std::shared_ptr<std::optional<long long>>;

// Parallel lists, oldest first. storedTimes: the times are stored date-times
// (single readings); otherwise they are the texts of hourly or daily buckets.
struct Series {
    bool storedTimes = true;
    std::vector<std::string> timestamps;
    std::vector<double> temperature;
    std::vector<double> humidity;
};

// Who acknowledged an alarm, when, and their note.
struct AlarmAck {
    std::string time;
    std::string user;
    std::string note;
};

// How one channel carries an alarm's notification: "waiting", "sent" or "failed"
// (given up), and when it was sent.
struct DeliveryState {
    std::string channel;
    std::string state;
    std::optional<std::string> time;
};

// One row of alarm_log as the API lists it.
struct AlarmEntry {
    long long id = 0;
    std::string alarmType;
    double threshold = 0;
    double currentValue = 0;
    std::optional<std::string> startTime;
    std::optional<std::string> endTime;
    long long duration = 0;
    bool mailSent = false;
    std::string sensorKey;
    std::optional<AlarmAck> ack;
    bool silenced = false;  // decided while its sensor was silenced: nobody was told
    std::vector<DeliveryState> deliveries;  // of its alarm notification, per channel
};

// One delivery of the outbox: an event for one channel.
struct Delivery {
    long long id = 0;
    std::string channel;
    NotifyEvent event;
    std::string created;  // when the event was decided, as stored
    long long attempts = 0;
};

enum class DeliveryOutcome { Sent, Failed, GivenUp };

// A sensor whose alarms are not notified until a time.
struct Silence {
    std::string sensorKey;
    std::string until;  // "2025-03-07 09:00:00", local time
    std::string note;
    std::string user;
};

// One row of the audit trail: who did what to what, and when.
struct AuditEntry {
    std::string time;    // local time, "2025-03-07 08:05:09"
    std::string actor;   // the login, or "system"
    // sensor-settings, gateway-settings, account-added, account-changed, account-removed,
    // alarm-ack, sensor-silence, server-start, server-stop, downtime, login-throttled or retention
    std::string action;
    std::string target;  // the sensor key, gateway, account or address; "" for none
    std::string detail;  // a JSON object: each changed field as [old, new], a note, counts
};

struct AuditRow {
    long long id = 0;
    AuditEntry entry;
};

// Lowest, highest and average of one value over a time.
struct ValueStats {
    std::optional<double> min, max, average;
};

// An alarm episode as a report shows it: the row, and the extreme value of the
// readings during it (the highest for an upper limit, the lowest for a lower one).
struct Excursion {
    AlarmEntry alarm;
    std::optional<double> peak;
};

// One sensor over a time, for the printable report.
struct SensorReport {
    long long readings = 0;
    ValueStats temperature, humidity;
    long long outOfRangeSeconds = 0;  // inside the time, in the episodes of limit alarms
    long long offlineSeconds = 0;     // inside the time, in connection losses
    std::vector<Excursion> excursions;  // the episodes that overlap the time, oldest first
};

// A stored reading as the uplink forwards it.
struct StoredReading {
    long long id = 0;  // of its sensor_data row
    std::string sensorKey;
    std::string timestamp;  // as stored
    std::optional<double> temperature, humidity;
};

// The row that a reading became at its commit; id 0 when it could not be stored.
struct CommittedReading {
    uint64_t seq = 0;
    long long id = 0;
};

// One who follows the readings as they are taken and stored (the uplink). appended
// is called inside append, under the queue's lock, so the calls come in sequence
// order; committed after each commit that stored or dropped readings, in sequence
// order, under the writer's lock. Neither may call the store or wait on I/O.
struct ReadingFollower {
    std::function<void(const JournalRecord&)> appended;
    std::function<void(const std::vector<CommittedReading>&)> committed;
};

struct StoreOptions {
    std::string path = "./data.db";
    long hourlyRetentionDays = 366;   // hourly rollups
    long dailyRetentionDays = 3660;   // daily rollups
    long recordRetentionDays = 1830;  // kept readings
    size_t readers = 4;               // reader connections at most
    // Readings wait in memory (and in the journal) at most this long before the
    // writer commits them, unless a query, an alarm or the end of the process commits
    // them earlier: each commit rewrites an index page per sensor, so fewer commits
    // mean less flash wear.
    std::chrono::seconds batchAge{60};
    // Page size of a database file made new. 1 KB pages would halve the flash wear
    // again but make the queries of raw readings two to three times slower.
    int newFilePageSize = 4096;
    // Pages a backup copies per step (1 MiB of 4 KiB pages): a stop waits for one step.
    int backupStepPages = 256;
};

class Store {
public:
    // Opens the database and creates the tables, the index and the rollups where
    // missing, then commits the readings that the journal holds beyond the last
    // commit (those a crash left), with a log line. The error is the whole fatal
    // start-up line ("创建 sensor_data 表失败:…").
    static Result<std::unique_ptr<Store>> open(const StoreOptions& options);
    ~Store();  // as close()
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Commits the queue and closes every connection, for the end of the process;
    // afterwards writes are dropped and queries fail. Waits for the queries in
    // progress. Call once the threads that append have stopped.
    void close();

    // Writes the reading to the journal and queues it for a later commit.
    void append(PendingReading reading);
    // Writes the queue in one transaction: readings first, then the alarm rows in
    // the order they were queued. A reading that cannot be inserted, or a commit that
    // fails, logs "[<gateway>] 数据库写入失败: <error>"; when another connection holds
    // the database's lock beyond the busy time-out the queue is kept for the next
    // commit, on any other failure its readings are dropped. Every query runs it
    // first, so what the API answers includes every reading taken.
    void commitReadings();
    // The writer: commits the queue once its oldest entry has waited batchAge, when
    // an alarm row is queued, when 1000 readings wait, or at once again after a
    // commit found the database locked, until stop is requested.
    void runWriter(std::stop_token stop);

    // Alarm rows, queued behind the readings and committed soon by the writer. A
    // failed statement is dropped: the alarm goes on in memory.
    // Records an alarm at its mail step, with mail_sent 0; row learns its id once
    // the insert is committed.
    void openAlarm(const AlarmRowRef& row, const std::string& key, const std::string& alarmType, double threshold,
                   double value, const std::string& startTime);
    // Ends that row, and no other; nothing when its insert failed.
    void closeAlarm(const AlarmRowRef& row, const std::string& endTime, long long seconds);
    // The server accepted the alarm's mail; nothing when the row's insert failed.
    void markMailSent(const AlarmRowRef& row);
    // The alarm was decided while its sensor was silenced.
    void markSilenced(const AlarmRowRef& row);

    // The notification outbox. An event is queued like an alarm row, behind the
    // row it names (alarm, whose id it takes at the commit; nullptr for none), with
    // one delivery per channel named; with none it is recorded only.
    void queueEvent(const NotifyEvent& event, const AlarmRowRef& alarm, const std::vector<std::string>& channels);
    // The channel's deliveries still waiting, oldest first, at most limit.
    Result<std::vector<Delivery>> waitingDeliveries(const std::string& channel, size_t limit);
    // Records one attempt at the deliveries: sent at time, failed (tried again
    // later) or given up, with the error.
    Status recordAttempt(const std::vector<long long>& ids, DeliveryOutcome outcome, const std::string& time,
                         const std::string& error = {});
    // Deliveries waiting, per channel name, as committed (the queue is left to the writer).
    Result<std::vector<std::pair<std::string, long long>>> waitingPerChannel();

    // Acknowledges the alarm row (again: the newer note and time replace the older);
    // the row as it is now, or an error of kind NotFound.
    Result<AlarmEntry> acknowledgeAlarm(long long id, const AlarmAck& ack);
    // Silences a sensor until its time; an empty until ends its silence.
    Status setSilence(const Silence& silence);
    Result<std::vector<Silence>> silences();
    // The time of the newest stored reading, as stored; nothing for an empty table.
    Result<std::optional<std::string>> newestReadingTime();

    // The readings of the last 24 hours; with after (a stored date-time), only
    // those later than it.
    Result<Series> recent(const std::string& key, const std::optional<std::string>& after = std::nullopt);
    // The last days: readings up to 2 days, hourly averages up to 30, daily beyond.
    Result<Series> historyRange(const std::string& key, long days);
    // The readings of one calendar day, "2025-03-07"; once they are gone, its kept readings.
    Result<Series> historyDay(const std::string& key, const std::string& date);
    // The five alarm episodes that started last, newest first.
    Result<std::vector<AlarmEntry>> latestAlarms(const std::string& key);
    // The sensor over the calendar days from from up to (not including) to, both
    // "2025-03-01"; an episode still open lasts until now (a stored date-time).
    // The values come from the daily sums, which count every reading ever stored.
    Result<SensorReport> report(const std::string& key, const std::string& from, const std::string& to,
                                const std::string& now);
    // One alarm row; nothing when there is no such row.
    Result<std::optional<AlarmEntry>> alarmById(long long id);

    // The export of one sensor's calendar days: every stored reading in time order,
    // the kept readings from before the oldest reading left of the sensor, and, in
    // its place among them, the average of each hour the rollup knows but no reading
    // is left of (those gone after 30 days). Read a page at a time with
    // a cursor, so that no connection is held between pages.
    struct ExportRow {
        std::string time;                   // as stored; an hour as "2025-03-07 08:00:00"
        std::optional<double> temperature;  // nothing for a null or text that is no number
        std::optional<double> humidity;
        bool hourAverage = false;
    };
    // The last row given from one table; nothing given yet without an id.
    struct ExportPosition {
        std::string time;
        std::optional<long long> id;
        bool done = false;
    };
    struct ExportCursor {
        std::string key;
        std::string to;  // the last day, "2025-03-07"
        ExportPosition readings, hours, kept;
        bool finished() const { return readings.done && hours.done && kept.done; }
    };
    // The cursor before the first row of the days from to to (both "2025-03-01").
    static ExportCursor exportCursor(const std::string& key, const std::string& from, const std::string& to);
    // The next rows after the cursor, at most limit, and the cursor moved past them;
    // no rows once the export is finished.
    Result<std::vector<ExportRow>> exportPage(ExportCursor& cursor, size_t limit);

    // The audit trail. An entry is queued like an alarm row and committed by the
    // writer at once, chained to the one before; one that cannot be stored is logged.
    void audit(AuditEntry entry);
    // The newest rows, newest first, at most limit; with before, only rows older than that id.
    Result<std::vector<AuditRow>> auditTrail(size_t limit, std::optional<long long> before = std::nullopt);
    // Verifies the hash chains of the audit trail and the kept readings (see store/chain.h).
    Result<std::vector<ChainCheck>> verifyRecords();

    // The uplink's place in the readings. follow is called before any thread appends.
    void follow(ReadingFollower follower);
    // The stored readings with an id above after, in id order (the order they were
    // taken), at most limit; the queue is left to the writer. Read on a connection of
    // its own with a small page cache: a backlog of a million rows is read once, in
    // order, and would otherwise fill a pooled connection's cache for good.
    Result<std::vector<StoredReading>> readingsAfter(long long after, size_t limit);
    // The id of the last reading the broker acknowledged, as last committed; nothing
    // before the uplink's first start.
    Result<std::optional<long long>> uplinkCursor();
    // The id of the newest stored reading, 0 for none.
    Result<long long> newestReadingId();
    // The sequence number of the oldest reading waiting for a commit; nothing when none waits.
    std::optional<uint64_t> oldestWaitingSeq();
    // Moves the cursor; committed with the next batch, which it does not hasten.
    void setUplinkCursor(long long id);

    // Readings committed since start, and readings that could not be stored.
    uint64_t readingsStored() const { return readingsStored_; }
    uint64_t writeFailures() const { return writeFailures_; }

    // Deletes readings older than 30 days and rollups older than their settings;
    // logs what went, or the failure.
    void cleanOldData();
    // Sums the rows stored before the rollups existed, a day at a time, with a log
    // line at the start and the end; returns at once when nothing is pending, and
    // between two days when stop is requested (the next start goes on from there).
    void buildRollups(std::stop_token stop = {});

    // Copies the database, the queue committed first, into the file at path (empty
    // or new) and reads the copy through with PRAGMA integrity_check (store/backup.h
    // names, keeps and removes the files). The copy comes from one read snapshot of a
    // connection of its own, in steps: in WAL mode the writer commits meanwhile as
    // always, and no reader of the pool is taken. Breaks off between two steps when
    // stop is requested (an error; the caller removes the file).
    Status backupInto(const std::string& path, std::stop_token stop);
private:
    // One statement on alarm_log, applied in its place after the readings. inserts
    // receives the id of an inserted row; row names the row of an earlier insert.
    struct AlarmWrite {
        std::string sql;
        std::vector<SqlValue> params;
        AlarmRowRef inserts;
        AlarmRowRef row;
        // A row whose insert failed is bound as null; otherwise the statement is skipped.
        bool nullWithoutRow = false;
    };
    // What waits for the next commit.
    struct Queue {
        std::vector<JournalRecord> readings;
        std::vector<AlarmWrite> alarms;
        std::vector<AuditEntry> audits;
        std::optional<long long> uplinkCursor;
        bool empty() const { return readings.empty() && alarms.empty() && audits.empty() && !uplinkCursor; }
    };
    // The last row of a hash chain.
    struct ChainHead {
        long long id = 0;
        std::string hash;
    };
    // What a batch changes of the writer's record keeping, applied once it is committed.
    struct RecordsDraft {
        ChainHead audit, kept;
        std::map<std::string, std::string> keptSlots;
    };

    explicit Store(const StoreOptions& options);
    // Runs f with a reader connection, waiting while all of them are lent out; the
    // queue is committed first unless f reads nothing that the queue holds news of.
    Status withReader(const std::function<Status(Connection&)>& f, bool commitFirst = true);
    Result<Series> series(const std::string& sql, const std::vector<SqlValue>& params, bool storedTimes);
    // The commit of commitReadings, with writerMutex_ held.
    void commitLocked();
    // Writes the batch in one transaction; the error of the transaction, which
    // stores none of it. failedInserts counts the readings that failed alone.
    // stored receives the row of each reading, in the batch's order.
    Status writeBatch(Queue& batch, size_t& failedInserts, std::vector<CommittedReading>& stored);
    // Opens the journal and queues the readings it holds beyond the last commit.
    void openJournal();
    // Closes the rows an earlier run left open, each at its sensor's last stored
    // reading (its start when that is earlier) with its own duration, logged.
    void closeLeftOpenAlarms();
    void queueAlarmWrite(AlarmWrite write);
    // Runs f on the writer connection in one transaction, the queue committed first.
    Status writeNow(const std::function<Status(Connection&)>& f);
    // Whether the writer should commit now; with queueMutex_ held.
    bool commitDue() const;
    // Loads the heads of the two chains; with writerMutex_ held or before any thread runs.
    void loadChainHeads();
    // Within the batch's transaction: a kept copy of each reading that is the first
    // of its sensor's half hour or comes while an alarm of its sensor is open, then
    // the audit rows, all chained; the heads move in draft.
    Status writeRecords(const std::vector<std::pair<const JournalRecord*, bool>>& readings,
                        const std::vector<AuditEntry>& audits, RecordsDraft& draft);
    // Appends one audit row to the chain whose head is given, and moves the head.
    Status appendAudit(const AuditEntry& entry, ChainHead& head);
    // Deletes kept readings older than their retention, as a prefix of the chain, with an audit row.
    void trimKeptReadings();

    StoreOptions options_;
    std::mutex writerMutex_;  // the writer connection; held across its transactions
    Connection writer_;
    bool closed_ = false;  // guarded by writerMutex_
    Journal journal_;
    // The queue, never held across input or output.
    std::mutex queueMutex_;
    std::condition_variable_any queueChanged_;
    Queue queue_;
    std::optional<MonoTime> oldestQueued_;
    // The last commit found the database locked: the writer tries again at once,
    // and its attempt waits out the lock (the busy time-out), so it never spins.
    bool retryCommit_ = false;
    uint64_t nextSeq_ = 1;
    std::atomic<bool> journalFailing_{false};  // the last journal write failed (logged once)
    std::atomic<uint64_t> readingsStored_ = 0;
    std::atomic<uint64_t> writeFailures_ = 0;
    std::mutex readerMutex_;
    std::condition_variable readerFree_;
    std::vector<Connection> idleReaders_;
    size_t openReaders_ = 0;
    bool readersClosed_ = false;
    std::atomic<bool> rollupsReady_{false};  // every stored row is in the rollups
    // The chains' heads and each sensor's last kept half hour; guarded by writerMutex_.
    ChainHead auditHead_, keptHead_;
    std::map<std::string, std::string> keptSlots_;
    ReadingFollower follower_;  // set before the threads start
    // The connection of readingsAfter, opened at its first use and lent out for each
    // call: forwardMutex_ is never held across its opening or its query.
    std::mutex forwardMutex_;
    std::condition_variable forwardFree_;
    std::optional<Connection> forwardReader_;
    bool forwardLent_ = false;
};

// Runs the rollup build, then cleanOldData now and at every local midnight, until
// stop is requested.
void cleanOldDataRoutine(Store& store, std::stop_token stop);

}  // namespace sensor
