// The alarm log: a row per alarm episode (alarm_log), written behind the readings in
// their commits, with its acknowledgement and whether it was silenced; and the
// sensors' silences.
//
// Threads: every member function may be called from any thread. The rows are queued
// under the readings' queue lock alone, so the alarm engine never waits for the
// database; an acknowledgement or a silence is written at once, on the writer
// connection under its lock. A query reads on a reader connection, the queue
// committed first only while statements or audit rows wait in it.
#pragma once

#include "core/error.h"
#include "store/database.h"
#include "store/readings.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sensor {

// The alarm_log row of an alarm, known once its insert is committed: the alarm
// engine decides without waiting for the database and hands this on to the mail.
using AlarmRowRef = QueuedRowId;

// Who acknowledged an alarm, when, and their note.
struct AlarmAck {
    std::string time;
    std::string user;
    std::string note;
};

// How one channel carries an alarm's notification: "waiting", "sent" or "failed"
// (given up), when it was sent, and why its last try failed (the mail server's or
// robot's answer, curl's cause) while it waits again or since it was given up.
struct DeliveryState {
    std::string channel;
    std::string state;
    std::optional<std::string> time;
    std::optional<std::string> error;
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

// A sensor whose alarms are not notified until a time.
struct Silence {
    std::string sensorKey;
    std::string until;  // "2025-03-07 09:00:00", local time
    std::string note;
    std::string user;
};

class AlarmLog {
public:
    // Closes the rows an earlier run left open, each at its sensor's last stored
    // reading (its start when that is earlier) with its own duration, logged. For
    // Store::open, once the journal's readings are committed.
    AlarmLog(Database& db, Readings& readings);
    AlarmLog(const AlarmLog&) = delete;
    AlarmLog& operator=(const AlarmLog&) = delete;

    // The rows, queued behind the readings and committed soon by the writer. A failed
    // statement is dropped: the alarm goes on in memory.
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

    // Acknowledges the alarm row (again: the newer note and time replace the older);
    // the row as it is now, or an error of kind NotFound.
    Result<AlarmEntry> acknowledge(long long id, const AlarmAck& ack);
    // Silences a sensor until its time; an empty until ends its silence.
    Status setSilence(const Silence& silence);
    Result<std::vector<Silence>> silences();

    // The five alarm episodes of the sensor that started last, newest first.
    Result<std::vector<AlarmEntry>> latest(const std::string& key);
    // One alarm row; nothing when there is no such row.
    Result<std::optional<AlarmEntry>> byId(long long id);

private:
    void closeLeftOpen(Database& db);

    Readings& readings_;
};

}  // namespace sensor
