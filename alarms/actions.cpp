// What people and the start-up do to the alarms: acknowledgements, silences and the
// notice of a gap in monitoring.
#include "alarms/alarms.h"

#include "core/format.h"
#include "core/json_out.h"
#include "core/log.h"

namespace sensor {

// Carries out the alarm actions that come from outside the checks: a login's acknowledgement of an
// alarm row, a sensor silence, and the start-up notice of a monitoring gap. Each one first stores
// through the alarm log. It then updates the engine's in-memory state through markAcknowledged or
// holdNotices, writes a log line and an audit row, and, for acknowledgements and gaps, hands a
// NotifyEvent to the sink. resumeAfterGap restores the stored silences first, so they are in force
// before the pollers' first check.
Status AlarmEngine::acknowledge(long long id, const std::string& login, const std::string& note) {
    const Instant now = nowInstant();
    // The stored acknowledgement comes first; when it fails, nothing in memory changes and no
    // event goes out.
    auto alarm = log_.acknowledge(id, AlarmAck{timestampText(now.wall), login, note});
    if (!alarm) return alarm.error();
    markAcknowledged(id);
    logf("[%s] %s 报警已确认: %s %s", alarm->sensorKey, alarm->alarmType, login, note);
    records_.audit({timestampText(now.wall), login, "alarm-ack", alarm->sensorKey,
                    textObject({{"alarm_id", std::to_string(id)}, {"alarm_type", alarm->alarmType}, {"note", note}})});
    records_.flush();
    // The row's times are read once, as they come from the database.
    auto timeOf = [](const std::optional<std::string>& text) { return text ? parseTimestamp(*text) : std::nullopt; };
    NotifyEvent e;
    e.kind = EventKind::Ack;
    e.sensorKey = alarm->sensorKey;
    e.alarmType = alarmTypeNamed(alarm->alarmType);
    e.limit = alarm->threshold;
    e.value = alarm->currentValue;
    e.start = timeOf(alarm->startTime);
    e.end = timeOf(alarm->endTime);
    if (alarm->endTime) e.duration = alarm->duration;
    else if (e.start) e.duration = std::chrono::duration_cast<std::chrono::seconds>(now.wall - *e.start).count();
    e.ackUser = login;
    e.ackNote = note;
    e.time = now.wall;
    // The Ack event names its row by a fresh shared ref that already holds the id.
    notify_(std::move(e), std::make_shared<std::optional<long long>>(id));
    return {};
}

Status AlarmEngine::silence(const Silence& silence) {
    // A silence that fails to store is not applied in memory either.
    if (Status err = log_.setSilence(silence)) return err;
    holdNotices(silence);
    records_.audit({timestampText(nowInstant().wall), silence.user, "sensor-silence", silence.sensorKey,
                    textObject({{"until", silence.until}, {"note", silence.note}})});
    records_.flush();
    if (silence.until.empty()) logf("[%s] 静音已结束（%s）", silence.sensorKey, silence.user);
    else logf("[%s] 静音至 %s（%s）%s", silence.sensorKey, silence.until, silence.user, silence.note);
    return {};
}

void AlarmEngine::resumeAfterGap(std::chrono::nanoseconds collectionPeriod) {
    if (auto silences = log_.silences())
        for (const Silence& s : *silences) holdNotices(s);
    else
        logf("读取静音设置失败: %v", silences.error());
    auto newest = readings_.newestTime();
    // A failed read, or no stored reading at all, leaves nothing to measure a gap from.
    if (!newest || !*newest) return;
    const auto last = parseTimestamp(**newest);
    const WallTime now = nowInstant().wall;
    // A gap counts only beyond three periods: with a 60 s period, a newest reading 170 s old is no
    // gap, and one 200 s old is.
    if (!last || now - *last <= 3 * collectionPeriod) return;
    NotifyEvent e;
    e.kind = EventKind::Downtime;
    e.start = *last;
    e.end = now;
    e.duration = std::chrono::duration_cast<std::chrono::seconds>(now - *last).count();
    e.time = now;
    const std::string from = **newest, to = timestampText(now);
    logf("监控中断: %s 至 %s，持续 %s", from, to, elapsedText(now - *last));
    records_.audit({to, "system", "downtime", "",
                    textObject({{"from", from}, {"to", to}, {"seconds", std::to_string(e.duration)}})});
    // The Downtime event names no alarm row.
    notify_(std::move(e), nullptr);
}

}  // namespace sensor
