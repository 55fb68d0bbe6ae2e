#include "alarms/alarms.h"

#include "alarms/mail.h"
#include "core/log.h"
#include "core/state.h"

void checkOfflineAlarm(const std::string& key, const std::optional<Instant>& onlineTime,
                       const SensorConfig& sensor) {
    using std::chrono::duration_cast;
    if (sensor.OfflineTimeout <= 0) return;
    auto state = alarmStateFor(key);
    Instant now = nowInstant();
    AlarmState& s = *state;
    if (!onlineTime) {
        if (!s.OfflineStart) {
            s.OfflineStart = now;
            s.OfflineMailSent = false;
            logf("[%s] 连接中断开始", key);
            return;
        }
        // Whole minutes against whole minutes: no overflow for any configured timeout.
        if (s.OfflineMailSent ||
            duration_cast<std::chrono::minutes>(elapsedSince(*s.OfflineStart)).count() < sensor.OfflineTimeout)
            return;
        bool accepted = sendOfflineAlarmEmail(key, sensor.Name, *s.OfflineStart, sensor.OfflineTimeout);
        s.OfflineMailSent = true;
        // Failures of the alarm rows are not reported; the alarm moves on regardless.
        dbExec(*db,
               "INSERT INTO alarm_log(sensor_key, alarm_type, threshold, current_value, start_time, mail_sent) "
               "\n\t\t         VALUES(?, 'offline', ?, 0, ?, ?)",
               {key, static_cast<long long>(sensor.OfflineTimeout), timestampText(s.OfflineStart->wall),
                static_cast<long long>(accepted)});
        logf("[%s] 离线告警邮件已发送（超时 %d 分钟）", key, sensor.OfflineTimeout);
    } else if (s.OfflineStart) {
        std::string endText = timestampText(now.wall);
        long long secs = duration_cast<std::chrono::seconds>(now.mono - s.OfflineStart->mono).count();
        dbExec(*db,
               "UPDATE alarm_log SET end_time=?, duration=? WHERE sensor_key=? AND alarm_type='offline' AND end_time IS NULL",
               {endText, secs, key});
        s.OfflineStart.reset();
        s.OfflineMailSent = false;
        logf("[%s] 连接恢复正常", key);
    }
}
