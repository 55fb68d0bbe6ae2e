// The notification outbox, acknowledgements and silences of store.h.
#include "store/store.h"

#include "core/log.h"

namespace sensor {

namespace {

// Indexed by the outcome's integer value, so the three statements must stay in the order of
// DeliveryOutcome's values. Each one counts an attempt and stamps last_try with ?1. The first
// marks the row sent and keeps an empty error as NULL. The second leaves the state waiting, so the
// row comes back for another try. The third marks it failed.
const char* const outcomeSQL[] = {
    "UPDATE notify_delivery SET state='sent', attempts=attempts+1, last_try=?1, sent_time=?1, last_error=NULLIF(?3, '') "
    "WHERE id=?2",
    "UPDATE notify_delivery SET attempts=attempts+1, last_try=?1, last_error=?3 WHERE id=?2",
    "UPDATE notify_delivery SET state='failed', attempts=attempts+1, last_try=?1, last_error=?3 WHERE id=?2",
};

}  // namespace

void Store::queueEvent(const NotifyEvent& event, const AlarmRowRef& alarm, const std::vector<std::string>& channels) {
    // Shared by the event's write and each delivery's write. A delivery statement has two
    // placeholders but only the channel among its params, so its event id comes through this, from
    // the event's write queued before it.
    auto eventRow = std::make_shared<std::optional<long long>>();
    std::vector<SqlValue> params{std::string(wireName(event.kind)), event.sensorKey, timestampText(event.time),
                                 eventJson(event)};
    // With an alarm, the event row also stores alarm_id, and the alarm is handed on with the
    // write.
    if (alarm)
        queueAlarmWrite({"INSERT INTO notify_event(kind, sensor_key, created, payload, alarm_id) VALUES(?,?,?,?,?)",
                         std::move(params), eventRow, alarm, true});
    else
        queueAlarmWrite({"INSERT INTO notify_event(kind, sensor_key, created, payload) VALUES(?,?,?,?)",
                         std::move(params), eventRow, nullptr});
    // One delivery per channel; with no channels the event is stored and nothing is sent.
    for (const std::string& channel : channels)
        queueAlarmWrite({"INSERT INTO notify_delivery(channel, event_id) VALUES(?,?)", {channel}, nullptr, eventRow});
}

Result<std::vector<Delivery>> Store::waitingDeliveries(const std::string& channel, size_t limit) {
    std::vector<Delivery> list;
    Status err = withReader([&](Connection& c) {
        // Only waiting rows, oldest id first, at most limit of them.
        return c.query(
            "SELECT d.id, d.attempts, e.created, e.payload, e.alarm_id FROM notify_delivery d "
            "JOIN notify_event e ON e.id = d.event_id WHERE d.channel = ? AND d.state = 'waiting' ORDER BY d.id LIMIT ?",
            {channel, static_cast<long long>(limit)}, [&](const SqlRow& r) {
                auto event = parseEventJson(r.text(3));
                // A payload that does not parse is logged and skipped, so the list may be shorter
                // than limit while more rows still wait.
                if (!event) {
                    logf("通知记录 %d 无法读取: %v", r.integer(0), event.error());
                    return;
                }
                // The alarm id is taken from the event row's column, not from the payload.
                event->alarmId = r.optInteger(4);
                list.push_back(Delivery{r.integer(0), channel, std::move(event.value()), r.text(2), r.integer(1)});
            });
    });
    if (err) return *err;
    return list;
}

Status Store::recordAttempt(const std::vector<long long>& ids, DeliveryOutcome outcome, const std::string& time,
                            const std::string& error) {
    // Every id goes through one writeNow call; the first statement that fails ends the loop, and
    // its error is returned.
    return writeNow([&](Connection& c) -> Status {
        for (long long id : ids)
            if (auto r = c.exec(outcomeSQL[static_cast<int>(outcome)], {time, id, error}); !r) return r.error();
        return {};
    });
}

Result<std::vector<std::pair<std::string, long long>>> Store::waitingPerChannel() {
    std::vector<std::pair<std::string, long long>> counts;
    Status err = withReader([&](Connection& c) {
        // Only channels with waiting rows appear, so a channel with none is absent rather than
        // counted as zero.
        return c.query("SELECT channel, count(*) FROM notify_delivery WHERE state = 'waiting' GROUP BY channel", {},
                       [&](const SqlRow& r) { counts.emplace_back(r.text(0), r.integer(1)); });
    }, false);
    if (err) return *err;
    return counts;
}

Result<AlarmEntry> Store::acknowledgeAlarm(long long id, const AlarmAck& ack) {
    long long changed = 0;
    Status err = writeNow([&](Connection& c) -> Status {
        // The SELECT inserts nothing when no alarm has this id, and a changed count of 0 then
        // becomes NotFound below.
        auto r = c.exec("INSERT OR REPLACE INTO alarm_ack(alarm_id, ack_time, ack_user, note) "
                        "SELECT id, ?, ?, ? FROM alarm_log WHERE id = ?",
                        {ack.time, ack.user, ack.note, id});
        if (!r) return r.error();
        changed = *r;
        return {};
    });
    if (err) return *err;
    if (changed == 0) return Error{"未找到报警记录", ErrorKind::NotFound};
    // The alarm is read back after the write, and it is NotFound again when that read finds no
    // row.
    auto entry = alarmById(id);
    if (!entry) return entry.error();
    if (!*entry) return Error{"未找到报警记录", ErrorKind::NotFound};
    return std::move(**entry);
}

Status Store::setSilence(const Silence& s) {
    return writeNow([&](Connection& c) -> Status {
        // An empty until removes the sensor's silence instead of storing one.
        auto r = s.until.empty()
                     ? c.exec("DELETE FROM sensor_silence WHERE sensor_key = ?", {s.sensorKey})
                     : c.exec("INSERT OR REPLACE INTO sensor_silence(sensor_key, until, note, set_by) VALUES(?,?,?,?)",
                              {s.sensorKey, s.until, s.note, s.user});
        if (!r) return r.error();
        return {};
    });
}

Result<std::vector<Silence>> Store::silences() {
    std::vector<Silence> list;
    Status err = withReader([&](Connection& c) {
        return c.query("SELECT sensor_key, until, note, set_by FROM sensor_silence ORDER BY sensor_key", {},
                       [&](const SqlRow& r) { list.push_back({r.text(0), r.text(1), r.text(2), r.text(3)}); });
    });
    if (err) return *err;
    return list;
}

Result<std::optional<std::string>> Store::newestReadingTime() {
    Result<std::optional<std::string>> newest = std::optional<std::string>();
    Status err = withReader([&](Connection& c) -> Status {
        // max over the stored timestamp texts, so the newest is the one that sorts last as text.
        newest = c.scalarText("SELECT max(timestamp) FROM sensor_data");
        if (!newest) return newest.error();
        return {};
    });
    if (err) return *err;
    return newest;
}

}  // namespace sensor
