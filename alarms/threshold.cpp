/*
 * Tracks threshold alarms per sensor key. A map guarded by mutex_ holds one shared Entry per key,
 * and each Entry has its own mutex and AlarmState, so the engine-wide lock is held only for
 * lookups. checkAlarm runs four independent limit checks under the entry lock. Each check moves
 * from in range, to episode started, to mailed once the duration has passed, to closed on return
 * to range, and writes the mail and the store rows along the way.
 */
#include "alarms/alarms.h"

#include "core/log.h"

namespace sensor {

std::shared_ptr<AlarmEngine::Entry> AlarmEngine::entryFor(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto& slot = states_[key];
    // operator[] inserts an empty pointer for a new key; filling it here lets every later call for
    // that key share one Entry.
    if (!slot) slot = std::make_shared<Entry>();
    return slot;
}

std::optional<AlarmState> AlarmEngine::stateOf(const std::string& key) const {
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard lock(mutex_);
        auto it = states_.find(key);
        if (it == states_.end()) return std::nullopt;
        entry = it->second;
    }
    // The map lock is released before this one is taken, so waiting on a sensor in mid-check does
    // not block other keys; the shared_ptr keeps the entry alive even if forgetAll clears the map
    // meanwhile.
    std::lock_guard lock(entry->mutex);
    return entry->state;
}

size_t AlarmEngine::sensorCount() const {
    std::lock_guard lock(mutex_);
    return states_.size();
}

void AlarmEngine::forgetAll() {
    std::lock_guard lock(mutex_);
    states_.clear();
}

void AlarmEngine::checkAlarm(const std::string& key, double temp, double humi, const SensorConfig& sensor) {
    auto entry = entryFor(key);
    std::lock_guard lock(entry->mutex);
    // One instant serves all four checks, so episodes opened by the same reading share a start
    // time.
    Instant now = nowInstant();
    AlarmState& s = entry->state;
    checkSingleAlarm(s.TempHighStart, s.TempHighMailSent, sensor.TempHigh, temp, true, sensor.AlarmDuration, key,
                     "temperature_high", now);
    checkSingleAlarm(s.TempLowStart, s.TempLowMailSent, sensor.TempLow, temp, false, sensor.AlarmDuration, key,
                     "temperature_low", now);
    checkSingleAlarm(s.HumiHighStart, s.HumiHighMailSent, sensor.HumiHigh, humi, true, sensor.AlarmDuration, key,
                     "humidity_high", now);
    checkSingleAlarm(s.HumiLowStart, s.HumiLowMailSent, sensor.HumiLow, humi, false, sensor.AlarmDuration, key,
                     "humidity_low", now);
}

void AlarmEngine::checkSingleAlarm(std::optional<Instant>& start, bool& mailSent, double threshold, double value,
                                   bool isHigh, NativeInt duration, const std::string& key,
                                   const std::string& alarmType, const Instant& now) {
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    // A limit of zero or below switches this check off.
    if (threshold <= 0) return;
    // Comparisons are strict: with TempHigh 30, a reading of 30.0 is in range and 30.1 is out.
    bool outOfRange = isHigh ? value > threshold : value < threshold;
    if (outOfRange) {
        // The first out-of-range reading only opens the episode; even with duration 0, the mail
        // waits for the next out-of-range reading, for example one 10 s later.
        if (!start) {
            start = now;
            mailSent = false;
            settleReadings();
            logf("[%s] %s 超限开始: %.2f", key, alarmType, value);
            return;
        }
        // Whole seconds against whole seconds: no overflow for any configured duration.
        if (mailSent || duration_cast<seconds>(elapsedSince(*start)).count() < duration) return;
        settleReadings();
        bool accepted = mailer_.sendAlarmEmail(key, alarmType, threshold, value, *start);
        // Set whether or not the mailer accepted, so an episode sends at most one mail; the
        // outcome is stored in the row instead.
        mailSent = true;
        store_.insertThresholdAlarm(key, alarmType, threshold, value, timestampText(start->wall), accepted);
        logf("[%s] %s 报警邮件已发送", key, alarmType);
    } else if (start) {
        // The closing row gets the episode length in whole seconds, so 95.7 s is recorded as 95.
        store_.closeThresholdAlarm(key, alarmType, timestampText(now.wall),
                                   duration_cast<seconds>(elapsedSince(*start)).count());
        start.reset();
        logf("[%s] %s 恢复正常", key, alarmType);
    }
}

}  // namespace sensor
