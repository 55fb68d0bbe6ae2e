/*
 * Keeps alarm episodes in alarm_log, along with their acknowledgements, silenced marks and the
 * sensors' silences. Episode rows are opened, closed and marked through the readings' write queue,
 * keyed by a queued row reference whose id is filled in only when the insert commits.
 * Acknowledgements and silences are written at once with writeNow and return their status. Reads
 * run through queryWrites: alarmOfRow turns a row into an entry and completeAlarm adds its side
 * tables. Construction first closes the episodes an earlier run left open.
 */
#include "store/alarm_log.h"

#include "core/log.h"
#include "core/vocabulary.h"
#include "store/alarm_rows.h"

namespace sensor {

namespace {

// Columns are in the order alarmOfRow reads them; sensor_key is bound rather than selected, and
// latest passes it on.
const char* const alarmsSQL =
    "\n\t\tSELECT id, alarm_type, threshold, current_value, start_time, end_time, duration, mail_sent \n\t\tFROM "
    "alarm_log WHERE sensor_key = ? ORDER BY start_time DESC LIMIT 5";

}  // namespace

AlarmLog::AlarmLog(Database& db, Readings& readings) : readings_(readings) { closeLeftOpen(db); }

void AlarmLog::openAlarm(const AlarmRowRef& row, const std::string& key, const std::string& alarmType,
                         double threshold, double value, const std::string& startTime) {
    // The row reference goes in the third slot so the writer can record the inserted id in it;
    // mail_sent starts at 0 until markMailSent.
    readings_.queueWrite({"INSERT INTO alarm_log(sensor_key, alarm_type, threshold, current_value, start_time, "
                          "mail_sent) \n\t\t\t         VALUES(?,?,?,?,?,0)",
                          {key, alarmType, threshold, value, startTime}, row, nullptr});
}

void AlarmLog::closeAlarm(const AlarmRowRef& row, const std::string& endTime, long long seconds) {
    // The reference goes in the fourth slot and supplies the id bound after endTime and seconds.
    if (row)
        readings_.queueWrite({"UPDATE alarm_log SET end_time=?, duration=? WHERE id=?", {endTime, seconds}, nullptr, row});
}

// Each open row with a start time ends at the later of its start and its sensor's newest reading;
// a sensor with no readings ends at its start, giving 0 seconds. A start at 09:00:00 and a last
// reading at 09:02:30 on the same day give 150 seconds.
void AlarmLog::closeLeftOpen(Database& db) {
    struct Left {
        long long id;
        std::string key, type, start, end;
        long long seconds;
    };
    std::vector<Left> left;
    auto w = db.writer();
    // A sensor's stored times and the alarm's start share one text form, so the
    // larger text is the later time.
    Status err = w->query(
        "SELECT id, sensor_key, alarm_type, start_time, ending, "
        "CAST(round((julianday(ending) - julianday(start_time)) * 86400) AS INTEGER) FROM ("
        "SELECT a.id, a.sensor_key, a.alarm_type, a.start_time, max(a.start_time, coalesce("
        "(SELECT max(d.timestamp) FROM sensor_data d WHERE d.sensor_key = a.sensor_key), a.start_time)) AS ending "
        "FROM alarm_log a WHERE a.end_time IS NULL AND a.start_time IS NOT NULL) ORDER BY id",
        {}, [&](const SqlRow& r) {
            // A NULL duration, which julianday yields for text it cannot parse, becomes 0.
            left.push_back({r.integer(0), r.text(1), r.text(2), r.text(3), r.text(4), r.optInteger(5).value_or(0)});
        });
    // A failed lookup leaves the rows open, and start-up goes on.
    if (err) {
        logf("查找上次运行未结束的报警失败: %v", *err);
        return;
    }
    if (left.empty()) return;
    // All the updates share one transaction, so either every left-open row is closed or none is.
    w->exec("BEGIN");
    for (const Left& a : left)
        if (auto r = w->exec("UPDATE alarm_log SET end_time=?, duration=? WHERE id=?", {a.end, a.seconds, a.id}); !r) {
            err = r.error();
            break;
        }
    // COMMIT is tried only when every update succeeded.
    if (!err)
        if (auto r = w->exec("COMMIT"); !r) err = r.error();
    if (err) {
        logf("关闭上次运行未结束的报警失败: %v", *err);
        // The transaction is checked first, because a failed statement may already have ended it.
        if (w->inTransaction()) w->exec("ROLLBACK");
        return;
    }
    // Logged only after the commit, so the log matches the stored rows.
    for (const Left& a : left)
        logf("上次运行未结束的报警已关闭: %s %s，开始 %s，结束于该传感器最后一条读数 %s，持续 %d 秒", a.key, a.type,
             a.start, a.end, a.seconds);
}

void AlarmLog::markMailSent(const AlarmRowRef& row) {
    if (row) readings_.queueWrite({"UPDATE alarm_log SET mail_sent=1 WHERE id=?", {}, nullptr, row});
}

void AlarmLog::markSilenced(const AlarmRowRef& row) {
    // OR IGNORE makes a repeated mark keep a single row.
    if (row) readings_.queueWrite({"INSERT OR IGNORE INTO alarm_silenced(alarm_id) VALUES(?)", {}, nullptr, row});
}

Result<AlarmEntry> AlarmLog::acknowledge(long long id, const AlarmAck& ack) {
    long long changed = 0;
    Status err = readings_.writeNow([&](Connection& c) -> Status {
        // The SELECT inserts only when the alarm row exists, so 0 changed rows means no such id;
        // OR REPLACE swaps in the newer acknowledgement.
        auto r = c.exec("INSERT OR REPLACE INTO alarm_ack(alarm_id, ack_time, ack_user, note) "
                        "SELECT id, ?, ?, ? FROM alarm_log WHERE id = ?",
                        {ack.time, ack.user, ack.note, id});
        if (!r) return r.error();
        changed = *r;
        return {};
    });
    if (err) return *err;
    if (changed == 0) return Error{"未找到报警记录", ErrorKind::NotFound};
    // Re-read to return the row with its acknowledgement; a row gone meanwhile is also NotFound.
    auto entry = byId(id);
    if (!entry) return entry.error();
    if (!*entry) return Error{"未找到报警记录", ErrorKind::NotFound};
    return std::move(**entry);
}

Status AlarmLog::setSilence(const Silence& s) {
    return readings_.writeNow([&](Connection& c) -> Status {
        // Deleting a sensor that has no silence changes nothing and is no error.
        auto r = s.until.empty()
                     ? c.exec("DELETE FROM sensor_silence WHERE sensor_key = ?", {s.sensorKey})
                     : c.exec("INSERT OR REPLACE INTO sensor_silence(sensor_key, until, note, set_by) VALUES(?,?,?,?)",
                              {s.sensorKey, s.until, s.note, s.user});
        if (!r) return r.error();
        return {};
    });
}

Result<std::vector<Silence>> AlarmLog::silences() {
    std::vector<Silence> list;
    Status err = readings_.queryWrites([&](Connection& c) {
        return c.query("SELECT sensor_key, until, note, set_by FROM sensor_silence ORDER BY sensor_key", {},
                       [&](const SqlRow& r) { list.push_back({r.text(0), r.text(1), r.text(2), r.text(3)}); });
    });
    if (err) return *err;
    return list;
}

// The start and end times may be NULL, as an episode still open has no end_time. A NULL in any of
// the other six columns drops the row.
std::optional<AlarmEntry> alarmOfRow(const SqlRow& row, const std::string& key) {
    auto id = row.optInteger(0);
    auto type = row.optText(1);
    auto threshold = row.optNumber(2);
    auto current = row.optNumber(3);
    auto duration = row.optInteger(6);
    auto mailSent = row.optFlag(7);
    if (!id || !type || !threshold || !current || !duration || !mailSent) return std::nullopt;
    AlarmEntry a;
    a.id = *id;
    a.alarmType = *type;
    a.threshold = *threshold;
    a.currentValue = *current;
    a.startTime = row.optText(4);
    a.endTime = row.optText(5);
    a.duration = *duration;
    a.mailSent = *mailSent;
    a.sensorKey = key;
    return a;
}

// Three queries run in turn, each only after the previous one succeeded. The kind is spliced into
// the text as its wire name, and deliveries come in the order of their ids.
Status completeAlarm(Connection& c, AlarmEntry& a) {
    Status err = c.query("SELECT ack_time, ack_user, note FROM alarm_ack WHERE alarm_id = ?", {a.id},
                         [&](const SqlRow& r) { a.ack = AlarmAck{r.text(0), r.text(1), r.text(2)}; });
    if (!err)
        err = c.query("SELECT 1 FROM alarm_silenced WHERE alarm_id = ?", {a.id},
                      [&](const SqlRow&) { a.silenced = true; });
    if (!err)
        err = c.query(
            "SELECT d.channel, d.state, d.sent_time, d.last_error FROM notify_delivery d "
            "JOIN notify_event e ON e.id = d.event_id "
            "WHERE e.alarm_id = ? AND e.kind = '" + std::string(wireName(EventKind::Alarm)) + "' ORDER BY d.id",
            {a.id}, [&](const SqlRow& r) {
                a.deliveries.push_back({r.text(0), r.text(1), r.optText(2), r.optText(3)});
            });
    return err;
}

Result<std::vector<AlarmEntry>> AlarmLog::latest(const std::string& key) {
    std::vector<AlarmEntry> list;
    // Completion runs on the same connection inside queryWrites, and the first error stops it for
    // the remaining entries.
    Status err = readings_.queryWrites([&](Connection& c) -> Status {
        Status err = c.query(alarmsSQL, {key}, [&](const SqlRow& row) {
            if (auto a = alarmOfRow(row, key)) list.push_back(std::move(*a));
        });
        for (AlarmEntry& a : list)
            if (!err) err = completeAlarm(c, a);
        return err;
    });
    if (err) return *err;
    return list;
}

Result<std::optional<AlarmEntry>> AlarmLog::byId(long long id) {
    std::optional<AlarmEntry> found;
    Status err = readings_.queryWrites([&](Connection& c) -> Status {
        Status err = c.query(
            "SELECT id, alarm_type, threshold, current_value, start_time, end_time, duration, mail_sent, sensor_key "
            "FROM alarm_log WHERE id = ?",
            {id}, [&](const SqlRow& row) { found = alarmOfRow(row, row.text(8)); });
        if (!err && found) err = completeAlarm(c, *found);
        return err;
    });
    if (err) return *err;
    return found;
}

}  // namespace sensor
