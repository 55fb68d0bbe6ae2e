/*
 * Keeps the notification outbox in two tables: each event becomes a notify_event row and each
 * channel that carries it a notify_delivery row pointing at it. Both inserts are queued behind the
 * readings, so they reach the database with the writer's next commit. The event row's id is handed
 * to its deliveries through a shared slot filled at that commit. Senders then list a channel's
 * waiting deliveries and record each attempt's outcome at once on the writer connection.
 */
#include "store/outbox.h"

#include "core/log.h"

namespace sensor {

namespace {

// Indexed by the DeliveryOutcome value, so the order must follow the enum: Sent, Failed, GivenUp.
// Failed leaves the state as it was, so the delivery keeps waiting.
const char* const outcomeSQL[] = {
    "UPDATE notify_delivery SET state='sent', attempts=attempts+1, last_try=?1, sent_time=?1, last_error=NULLIF(?3, '') "
    "WHERE id=?2",
    "UPDATE notify_delivery SET attempts=attempts+1, last_try=?1, last_error=?3 WHERE id=?2",
    "UPDATE notify_delivery SET state='failed', attempts=attempts+1, last_try=?1, last_error=?3 WHERE id=?2",
};

}  // namespace

void Outbox::queueEvent(const NotifyEvent& event, const AlarmRowRef& alarm, const std::vector<std::string>& channels) {
    // Filled with the event's id when the insert commits; each delivery's insert binds it as
    // event_id and is skipped if the event insert failed.
    auto eventRow = std::make_shared<std::optional<long long>>();
    std::vector<SqlValue> params{std::string(wireName(event.kind)), event.sensorKey, timestampText(event.time),
                                 eventJson(event)};
    // With an alarm, its row id is bound last as alarm_id, or null if the alarm insert failed.
    if (alarm)
        readings_.queueWrite(
            {"INSERT INTO notify_event(kind, sensor_key, created, payload, alarm_id) VALUES(?,?,?,?,?)",
             std::move(params), eventRow, alarm, true});
    else
        readings_.queueWrite({"INSERT INTO notify_event(kind, sensor_key, created, payload) VALUES(?,?,?,?)",
                              std::move(params), eventRow, nullptr});
    for (const std::string& channel : channels)
        readings_.queueWrite(
            {"INSERT INTO notify_delivery(channel, event_id) VALUES(?,?)", {channel}, nullptr, eventRow});
}

Result<std::vector<Delivery>> Outbox::waiting(const std::string& channel, size_t limit) {
    std::vector<Delivery> list;
    // queryWrites commits queued statements first, so events queued just before are listed.
    Status err = readings_.queryWrites([&](Connection& c) {
        return c.query(
            "SELECT d.id, d.attempts, e.created, e.payload, e.alarm_id FROM notify_delivery d "
            "JOIN notify_event e ON e.id = d.event_id WHERE d.channel = ? AND d.state = 'waiting' ORDER BY d.id LIMIT ?",
            {channel, static_cast<long long>(limit)}, [&](const SqlRow& r) {
                auto event = parseEventJson(r.text(3));
                // A payload that cannot be parsed is logged and left out of the list.
                if (!event) {
                    logf("通知记录 %d 无法读取: %v", r.integer(0), event.error());
                    return;
                }
                event->alarmId = r.optInteger(4);
                list.push_back(Delivery{r.integer(0), channel, std::move(event.value()), r.text(2), r.integer(1)});
            });
    });
    if (err) return *err;
    return list;
}

Status Outbox::recordAttempt(const std::vector<long long>& ids, DeliveryOutcome outcome, const std::string& time,
                            const std::string& error) {
    // All ids are updated in one transaction; the first failed update returns its error, and
    // writeNow then rolls back every update.
    return readings_.writeNow([&](Connection& c) -> Status {
        for (long long id : ids)
            if (auto r = c.exec(outcomeSQL[static_cast<int>(outcome)], {time, id, error}); !r) return r.error();
        return {};
    });
}

Result<std::vector<std::pair<std::string, long long>>> Outbox::waitingPerChannel() {
    std::vector<std::pair<std::string, long long>> counts;
    // Reads only committed rows; deliveries still in the queue are not counted.
    Status err = db_.withReader([&](Connection& c) {
        return c.query("SELECT channel, count(*) FROM notify_delivery WHERE state = 'waiting' GROUP BY channel", {},
                       [&](const SqlRow& r) { counts.emplace_back(r.text(0), r.integer(1)); });
    });
    if (err) return *err;
    return counts;
}

}  // namespace sensor
