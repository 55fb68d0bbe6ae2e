// Threshold alarms and connection-loss alarms, run by the pollers after each
// reading of a sensor. An alarm whose episode lasts long enough is recorded as one
// alarm_log row and handed on as an Alarm event to the notification outbox; the
// end of the episode closes the row (and, when the alarm was notified, makes an
// End event). While an alarm is open, notified and not acknowledged, a reminder
// goes out every repeat interval. A silenced sensor's alarms are decided and
// recorded (marked silenced) but not notified; an alarm still open when its
// silence ends is notified at the next check. The acknowledgements and silences
// that people give, and the notice of a gap in monitoring at start, are decided
// here too: each is stored, logged, audited and, where it calls for one, notified.
//
// Threads: the checks of one sensor run one at a time under its entry's lock, which
// is held only to decide; the log lines, the rows (queued in the store) and the
// events that a decision calls for are handed on after it is released, so that no
// check waits on the disk or a channel, and /metrics reads the states at any time.
// acknowledge and silence are called by the web workers, resumeAfterGap by the
// start-up before the pollers start.
#pragma once

#include "alarms/alarm_kinds.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/notify_event.h"
#include "store/alarm_log.h"
#include "store/readings.h"
#include "store/records.h"

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sensor {

// One alarm of one sensor: an episode runs from its first abnormal check to the
// next normal one.
struct Episode {
    std::optional<Instant> start;
    bool mailSent = false;  // the mail step of this episode has run
    AlarmRowRef row;        // its alarm_log row, from the mail step on
    bool notified = false;  // its alarm event went out (not silenced)
    bool acked = false;
    MonoTime lastNotice{};  // of its alarm event or last reminder
};

// The alarm bookkeeping of one sensor, an episode per entry of alarmKinds.
struct AlarmState {
    std::array<Episode, alarmKindCount> episodes;
    const Episode& operator[](AlarmType type) const { return episodes[static_cast<size_t>(type)]; }
};

// Takes an event for the outbox; row is the alarm row it names (nullptr: none).
using EventSink = std::function<void(NotifyEvent event, AlarmRowRef row)>;

// The alarm states of every sensor. Called by the pollers; the checks of one sensor
// run one at a time (two gateways on one IP address share sensor keys).
class AlarmEngine {
public:
    // The alarm rows, acknowledgements and silences go to log; the audit rows of
    // people's actions and of a gap to records; the gap is measured from readings.
    AlarmEngine(AlarmLog& log, Records& records, Readings& readings, EventSink notify)
        : log_(log), records_(records), readings_(readings), notify_(std::move(notify)) {}

    // Checks a successful reading against the sensor's four limits.
    void checkAlarm(const std::string& key, double temp, double humi, const SensorConfig& sensor);
    // Tracks whether the sensor answers: onlineTime is present when it answered this cycle.
    void checkOfflineAlarm(const std::string& key, const std::optional<Instant>& onlineTime,
                           const SensorConfig& sensor);

    // A copy of the sensor's state, nothing before its first check.
    std::optional<AlarmState> stateOf(const std::string& key) const;
    // Whether the sensor answers, as the uplink tells it: false while its
    // connection-loss alarm is raised; nothing before its first check.
    std::optional<bool> online(const std::string& key) const;
    // Every alarm type of the sensor, in the order of alarmKinds, with whether that
    // alarm is raised now (its episode has reached the mail step and not ended).
    std::vector<std::pair<AlarmType, bool>> raised(const std::string& key) const;

    // Minutes between reminders; 0 sends none.
    void setRepeatMinutes(long minutes) { repeatMinutes_ = minutes; }
    // Records the login's acknowledgement of the alarm row with the note: the open
    // episode of that row sends no more reminders, and an Ack event goes out.
    // Kind NotFound when there is no such row.
    Status acknowledge(long long alarmId, const std::string& login, const std::string& note);
    // Stores the silence and holds the sensor's notifications back until
    // silence.until (whose text was checked to be a time); an empty until ends it.
    Status silence(const Silence& silence);
    // The sensor's silence, while it lasts.
    std::optional<Silence> silenceOf(const std::string& key) const;
    // At start, before the first check: restores the stored silences and, when the
    // newest stored reading is older than three collection periods, records and
    // notifies the gap as "监控中断" (a Downtime event).
    void resumeAfterGap(std::chrono::nanoseconds collectionPeriod);

private:
    struct Entry {
        std::mutex mutex;  // held while a check of the sensor decides
        AlarmState state;
    };
    // What one check of one alarm decided, to be carried out after the lock.
    struct Decision {
        enum What { Started, Mailed, Silenced, Notified, Reminded, Ended } what;
        const AlarmKind* kind;
        Observation seen;
        Instant start;  // of the episode
        Instant now;
        AlarmRowRef row;  // of the episode, from its mail step on
        bool notified;    // for Ended: its alarm event went out
    };
    std::shared_ptr<Entry> entryFor(const std::string& key);
    // The open episode with this alarm row sends no more reminders.
    void markAcknowledged(long long alarmId);
    // Holds the sensor's notifications back as silence says, in memory only.
    void holdNotices(const Silence& silence);
    // One check of one alarm: starts, mails, reminds or ends its episode.
    std::optional<Decision> step(Episode& episode, const AlarmKind& kind, const Observation& seen, bool abnormal,
                                 bool silenced, const Instant& now) const;
    void carryOut(const Decision& d);
    // The event of a decision, its kind given.
    static NotifyEvent eventOf(const Decision& d, EventKind kind);

    AlarmLog& log_;
    Records& records_;
    Readings& readings_;
    EventSink notify_;
    std::atomic<long> repeatMinutes_{0};
    mutable std::mutex mutex_;  // the map and the silences
    std::map<std::string, std::shared_ptr<Entry>> states_;
    std::map<std::string, std::pair<WallTime, Silence>> silences_;
};

}  // namespace sensor
