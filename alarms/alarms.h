// Threshold alarms and connection-loss alarms, run by the pollers after each
// reading of a sensor. An alarm whose episode lasts long enough is recorded as one
// alarm_log row (mail_sent 0) and its mail posted to the outbox, which sets
// mail_sent to 1 when the server accepts it; the end of the episode closes the row.
//
// Threads: the checks of one sensor run one at a time under its entry's lock, which
// is held only to decide; the log lines, the rows (queued in the store) and the mail
// that a decision calls for are handed on after it is released, so that no check
// waits on the disk or the mail server, and /metrics reads the states at any time.
#pragma once

#include "alarms/alarm_kinds.h"
#include "alarms/mail.h"
#include "alarms/outbox.h"
#include "core/clock.h"
#include "core/config.h"
#include "store/store.h"

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace sensor {

// One alarm of one sensor: an episode runs from its first abnormal check to the
// next normal one.
struct Episode {
    std::optional<Instant> start;
    bool mailSent = false;  // the mail step of this episode has run
    AlarmRowRef row;        // its alarm_log row, from the mail step on
};

// The alarm bookkeeping of one sensor, an episode per entry of alarmKinds.
struct AlarmState {
    std::array<Episode, alarmKindCount> episodes;
    // The episode of the alarm_type; type must be one of alarmKinds.
    const Episode& operator[](std::string_view type) const { return episodes.at(alarmKindIndex(type)); }
};

// The alarm states of every sensor. Called by the pollers; the checks of one sensor
// run one at a time (two gateways on one IP address share sensor keys).
class AlarmEngine {
public:
    AlarmEngine(Store& store, Mailer& mailer, size_t outboxCapacity = Outbox::defaultCapacity)
        : store_(store), outbox_(mailer, store, outboxCapacity) {}

    // Checks a successful reading against the sensor's four limits.
    void checkAlarm(const std::string& key, double temp, double humi, const SensorConfig& sensor);
    // Tracks whether the sensor answers: onlineTime is present when it answered this cycle.
    void checkOfflineAlarm(const std::string& key, const std::optional<Instant>& onlineTime,
                           const SensorConfig& sensor);

    // A copy of the sensor's state, nothing before its first check.
    std::optional<AlarmState> stateOf(const std::string& key) const;
    size_t sensorCount() const;
    // Forgets every state, as a restart does.
    void forgetAll();

    // The mail thread: sends the posted mails until stop is requested.
    void runMail(std::stop_token stop) { outbox_.run(stop); }
    // Waits until the mails posted so far have been sent or given up.
    void drainMail() { outbox_.drain(); }
    // At the end of the process: drops the mails still waiting, with a log line.
    void closeMail() { outbox_.close(); }

private:
    struct Entry {
        std::mutex mutex;  // held while a check of the sensor decides
        AlarmState state;
    };
    // What one check of one alarm decided, to be carried out after the lock.
    struct Decision {
        enum { Started, Mailed, Ended } what;
        const AlarmKind* kind;
        Observation seen;
        Instant start;  // of the episode
        Instant now;
        AlarmRowRef row;  // of the episode, from its mail step on
    };
    std::shared_ptr<Entry> entryFor(const std::string& key);
    // One check of one alarm: starts, mails or ends its episode.
    static std::optional<Decision> step(Episode& episode, const AlarmKind& kind, const Observation& seen,
                                        bool abnormal, const Instant& now);
    void carryOut(const Decision& d);

    Store& store_;
    Outbox outbox_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Entry>> states_;
};

}  // namespace sensor
