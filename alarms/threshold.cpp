#include "alarms/alarms.h"

#include "alarms/mail.h"
#include "core/log.h"
#include "core/state.h"

void checkAlarm(const std::string& key, double temp, double humi, const SensorConfig& sensor) {
    auto state = alarmStateFor(key);
    Instant now = nowInstant();
    AlarmState& s = *state;
    checkSingleAlarm(s.TempHighStart, s.TempHighMailSent, sensor.TempHigh, temp, true, sensor.AlarmDuration, key,
                     "temperature_high", now);
    checkSingleAlarm(s.TempLowStart, s.TempLowMailSent, sensor.TempLow, temp, false, sensor.AlarmDuration, key,
                     "temperature_low", now);
    checkSingleAlarm(s.HumiHighStart, s.HumiHighMailSent, sensor.HumiHigh, humi, true, sensor.AlarmDuration, key,
                     "humidity_high", now);
    checkSingleAlarm(s.HumiLowStart, s.HumiLowMailSent, sensor.HumiLow, humi, false, sensor.AlarmDuration, key,
                     "humidity_low", now);
}

void checkSingleAlarm(std::optional<Instant>& start, bool& mailSent, double threshold, double value, bool isHigh,
                      NativeInt duration, const std::string& key, const std::string& alarmType, const Instant& now) {
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    if (threshold <= 0) return;
    bool outOfRange = isHigh ? value > threshold : value < threshold;
    if (outOfRange) {
        if (!start) {
            start = now;
            mailSent = false;
            logf("[%s] %s 超限开始: %.2f", key, alarmType, value);
            return;
        }
        // Whole seconds against whole seconds: no overflow for any configured duration.
        if (mailSent || duration_cast<seconds>(elapsedSince(*start)).count() < duration) return;
        bool accepted = sendAlarmEmail(key, alarmType, threshold, value, *start);
        mailSent = true;
        // Failures of the alarm rows are not reported; the alarm moves on regardless.
        dbExec(*db,
               "INSERT INTO alarm_log(sensor_key, alarm_type, threshold, current_value, start_time, mail_sent) "
               "\n\t\t\t         VALUES(?,?,?,?,?,?)",
               {key, alarmType, threshold, value, timestampText(start->wall), static_cast<long long>(accepted)});
        logf("[%s] %s 报警邮件已发送", key, alarmType);
    } else if (start) {
        std::string endText = timestampText(now.wall);
        long long secs = duration_cast<seconds>(elapsedSince(*start)).count();
        dbExec(*db,
               "UPDATE alarm_log SET end_time=?, duration=? WHERE sensor_key=? AND alarm_type=? AND end_time IS NULL",
               {endText, secs, key, alarmType});
        start.reset();
        logf("[%s] %s 恢复正常", key, alarmType);
    }
}
