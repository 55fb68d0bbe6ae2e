/*
 * Tracks one sensor's loss of connection under its entry's lock, keeping the start in the entry's
 * state. The first check without onlineTime starts the episode. Once offline_timeout whole minutes
 * have passed, the mail is sent once, and its outcome is stored as an offline alarm row. The next
 * answered check closes the row with its duration and clears the state. A timeout of zero or less
 * switches it off.
 */
#include "alarms/alarms.h"

#include "core/log.h"

namespace sensor {

void AlarmEngine::checkOfflineAlarm(const std::string& key, const std::optional<Instant>& onlineTime,
                                    const SensorConfig& sensor) {
    using std::chrono::duration_cast;
    if (sensor.OfflineTimeout <= 0) return;
    auto entry = entryFor(key);
    std::lock_guard lock(entry->mutex);
    Instant now = nowInstant();
    AlarmState& s = entry->state;
    if (!onlineTime) {
        if (!s.OfflineStart) {
            s.OfflineStart = now;
            s.OfflineMailSent = false;
            settleReadings();
            logf("[%s] 连接中断开始", key);
            return;
        }
        // Whole minutes against whole minutes: no overflow for any configured timeout.
        if (s.OfflineMailSent ||
            duration_cast<std::chrono::minutes>(elapsedSince(*s.OfflineStart)).count() < sensor.OfflineTimeout)
            return;
        settleReadings();
        bool accepted = mailer_.sendOfflineAlarmEmail(key, sensor.Name, *s.OfflineStart, sensor.OfflineTimeout);
        // The flag is set whether or not the server accepted the mail, so a failed send is not
        // retried.
        s.OfflineMailSent = true;
        store_.insertOfflineAlarm(key, static_cast<long long>(sensor.OfflineTimeout),
                                  timestampText(s.OfflineStart->wall), accepted);
        logf("[%s] 离线告警邮件已发送（超时 %d 分钟）", key, sensor.OfflineTimeout);
    } else if (s.OfflineStart) {
        store_.closeOfflineAlarm(key, timestampText(now.wall),
                                 duration_cast<std::chrono::seconds>(now.mono - s.OfflineStart->mono).count());
        s.OfflineStart.reset();
        s.OfflineMailSent = false;
        logf("[%s] 连接恢复正常", key);
    }
}

}  // namespace sensor
