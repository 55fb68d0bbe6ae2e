// Threshold alarms and connection-loss alarms, run by the collection after each
// reading of a sensor. Each alarm that lasts long enough is mailed once and
// recorded as one alarm_log row, which the end of the episode closes.
#pragma once

#include "alarms/mail.h"
#include "core/clock.h"
#include "core/config.h"
#include "store/store.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace sensor {

// The alarm bookkeeping of one sensor.
struct AlarmState {
    std::optional<Instant> TempHighStart;
    std::optional<Instant> TempLowStart;
    std::optional<Instant> HumiHighStart;
    std::optional<Instant> HumiLowStart;
    bool TempHighMailSent = false;
    bool TempLowMailSent = false;
    bool HumiHighMailSent = false;
    bool HumiLowMailSent = false;
    std::optional<Instant> OfflineStart;
    bool OfflineMailSent = false;
};

// The alarm states of every sensor. Called by the pollers; the checks of one sensor
// run one at a time (two gateways on one IP address share sensor keys).
class AlarmEngine {
public:
    AlarmEngine(Store& store, Mailer& mailer) : store_(store), mailer_(mailer) {}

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

private:
    struct Entry {
        std::mutex mutex;  // held for a whole check of the sensor
        AlarmState state;
    };
    std::shared_ptr<Entry> entryFor(const std::string& key);
    // One of the four threshold alarms: start and mailSent are that alarm's fields.
    void checkSingleAlarm(std::optional<Instant>& start, bool& mailSent, double threshold, double value, bool isHigh,
                          NativeInt duration, const std::string& key, const std::string& alarmType,
                          const Instant& now);
    // Readings come before the alarm lines and rows they cause.
    void settleReadings() { store_.commitReadings(); }

    Store& store_;
    Mailer& mailer_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Entry>> states_;
};

}  // namespace sensor
