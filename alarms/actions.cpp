// What people and the start-up do to the alarms: acknowledgements, silences and the
// notice of a gap in monitoring.
#include "alarms/alarms.h"

#include "core/format.h"
#include "core/json_out.h"
#include "core/log.h"

namespace sensor {

Status AlarmEngine::acknowledge(long long id, const std::string& login, const std::string& note) {
    const Instant now = nowInstant();
    auto alarm = store_.acknowledgeAlarm(id, AlarmAck{timestampText(now.wall), login, note});
    if (!alarm) return alarm.error();
    markAcknowledged(id);
    logf("[%s] %s 报警已确认: %s %s", alarm->sensorKey, alarm->alarmType, login, note);
    store_.audit({timestampText(now.wall), login, "alarm-ack", alarm->sensorKey,
                  textObject({{"alarm_id", std::to_string(id)}, {"alarm_type", alarm->alarmType}, {"note", note}})});
    NotifyEvent e;
    e.kind = "ack";
    e.sensorKey = alarm->sensorKey;
    e.alarmType = alarm->alarmType;
    e.alarmName = alarmTypeName(alarm->alarmType);
    e.limit = alarm->threshold;
    e.value = alarm->currentValue;
    e.start = alarm->startTime.value_or("");
    e.end = alarm->endTime.value_or("");
    if (alarm->endTime) e.duration = alarm->duration;
    else if (auto start = parseTimestamp(e.start))
        e.duration = std::chrono::duration_cast<std::chrono::seconds>(now.wall - *start).count();
    e.ackUser = login;
    e.ackNote = note;
    e.time = timestampText(now.wall);
    notify_(std::move(e), std::make_shared<std::optional<long long>>(id));
    return {};
}

Status AlarmEngine::silence(const Silence& silence) {
    if (Status err = store_.setSilence(silence)) return err;
    holdNotices(silence);
    store_.audit({timestampText(nowInstant().wall), silence.user, "sensor-silence", silence.sensorKey,
                  textObject({{"until", silence.until}, {"note", silence.note}})});
    if (silence.until.empty()) logf("[%s] 静音已结束（%s）", silence.sensorKey, silence.user);
    else logf("[%s] 静音至 %s（%s）%s", silence.sensorKey, silence.until, silence.user, silence.note);
    return {};
}

void AlarmEngine::resumeAfterGap(std::chrono::nanoseconds collectionPeriod) {
    if (auto silences = store_.silences())
        for (const Silence& s : *silences) holdNotices(s);
    else
        logf("读取静音设置失败: %v", silences.error());
    auto newest = store_.newestReadingTime();
    if (!newest || !*newest) return;
    const auto last = parseTimestamp(**newest);
    const WallTime now = nowInstant().wall;
    if (!last || now - *last <= 3 * collectionPeriod) return;
    NotifyEvent e;
    e.kind = "downtime";
    e.start = **newest;
    e.end = timestampText(now);
    e.duration = std::chrono::duration_cast<std::chrono::seconds>(now - *last).count();
    e.time = e.end;
    logf("监控中断: %s 至 %s，持续 %s", e.start, e.end, elapsedText(now - *last));
    store_.audit({e.time, "system", "downtime", "",
                  textObject({{"from", e.start}, {"to", e.end}, {"seconds", std::to_string(e.duration)}})});
    notify_(std::move(e), nullptr);
}

}  // namespace sensor
