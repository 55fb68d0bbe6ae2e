/*
 * Keeps the writer's heads of the audit and kept-reading hash chains and each sensor's last kept
 * half hour, and writes rows to both chains. A batch takes a Draft from draft, passes it to write
 * inside its transaction, and hands it to apply only after the commit, so a batch that is rolled
 * back leaves the committed heads and slots as they were. trimKept deletes a prefix of the kept
 * chain and records that in the audit chain, all in its own transaction.
 */
#include "store/record_chains.h"

#include "core/clock.h"
#include "core/format.h"
#include "core/log.h"
#include "store/chain.h"
#include "store/records.h"

#include <set>

namespace sensor {

namespace {

// The half hour of a stored time: "2025-03-07 08:00" or "2025-03-07 08:30".
std::string halfHourOf(const std::string& timestamp) {
    // Text too short to hold a minute is returned unchanged.
    if (timestamp.size() < 16) return timestamp;
    // Keeps "YYYY-MM-DD HH:" and rounds the minute down by its tens digit: "2025-03-07 08:47:12"
    // gives "2025-03-07 08:30", and 08:29 gives "08:00".
    return timestamp.substr(0, 14) + (timestamp[14] < '3' ? "00" : "30");
}

}  // namespace

RecordChains::RecordChains(Database& db) {
    auto w = db.writer();
    for (auto [name, head] : {std::pair{"audit_log", &auditHead_}, {"kept_reading", &keptHead_}}) {
        *head = Head{0, chainStart};
        w->query("SELECT head_id, head_hash FROM chain_state WHERE name = ?", {std::string(name)},
                 [&](const SqlRow& r) { *head = Head{r.integer(0), r.text(1)}; });
    }
}

// The slots start empty; write fills them for each sensor it meets, and apply merges them over the
// committed ones.
RecordChains::Draft RecordChains::draft(const Database::Writer&) const { return Draft{auditHead_, keptHead_, {}}; }

void RecordChains::apply(const Database::Writer&, Draft draft) {
    auditHead_ = std::move(draft.audit);
    keptHead_ = std::move(draft.kept);
    // Merges rather than replaces, so sensors not seen in this batch keep their committed slot.
    for (auto& [key, slot] : draft.keptSlots) keptSlots_[key] = std::move(slot);
}

Status RecordChains::appendAudit(Connection& c, const AuditEntry& e, Head& head) {
    const long long id = head.id + 1;
    // The new row's hash is built on the head's hash, so rows must be appended one after another
    // in id order.
    const std::string hash = chainHash(head.hash, auditContent(id, e.time, e.actor, e.action, e.target, e.detail));
    auto r = c.exec("INSERT INTO audit_log(id, time, actor, action, target, detail, hash) VALUES(?,?,?,?,?,?,?)",
                    {id, e.time, e.actor, e.action, e.target, e.detail, hash});
    if (!r) return r.error();
    if (auto u = c.exec("UPDATE chain_state SET head_id = ?, head_hash = ? WHERE name = 'audit_log'", {id, hash}); !u)
        return u.error();
    // The head moves only after both statements succeed; on an error it still names the last
    // stored row.
    head = Head{id, hash};
    return {};
}

Status RecordChains::write(Database::Writer& w, const std::vector<std::pair<const JournalRecord*, bool>>& readings,
                           const std::vector<AuditEntry>& audits, Draft& draft) {
    Connection& c = *w;
    std::set<std::string> alarming;
    // Open alarms matter only for readings, so a batch of audits alone skips the query.
    if (!readings.empty())
        if (Status err = c.query("SELECT DISTINCT sensor_key FROM alarm_log WHERE end_time IS NULL", {},
                                 [&](const SqlRow& r) { alarming.insert(r.text(0)); }))
            return err;
    const long long keptBefore = draft.kept.id;
    for (const auto& [r, stored] : readings) {
        // A reading whose insert failed gets no kept copy.
        if (!stored) continue;
        auto known = draft.keptSlots.find(r->sensorKey);
        // The last kept slot comes from this batch's draft, else from the committed slots, else
        // from the newest kept row in the database.
        if (known == draft.keptSlots.end()) {
            auto kept = keptSlots_.find(r->sensorKey);
            std::string last;
            if (kept != keptSlots_.end()) {
                last = kept->second;
            } else {
                auto newest =
                    c.scalarText("SELECT max(timestamp) FROM kept_reading WHERE sensor_key = ?", {r->sensorKey});
                if (!newest) return newest.error();
                last = halfHourOf(newest->value_or(""));
            }
            known = draft.keptSlots.emplace(r->sensorKey, last).first;
        }
        const std::string slot = halfHourOf(r->timestamp);
        // A reading is kept when its half hour is later than the last kept one, or whenever its
        // sensor has an open alarm. Example: last slot 08:00, readings at 08:12 and 08:31: the
        // first is skipped, the second is kept and the slot becomes 08:30.
        if (slot <= known->second && !alarming.contains(r->sensorKey)) continue;
        const long long id = draft.kept.id + 1;
        const std::string hash =
            chainHash(draft.kept.hash, keptContent(id, r->sensorKey, r->timestamp, r->temperature, r->humidity));
        if (auto done = c.exec("INSERT INTO kept_reading(id, sensor_key, timestamp, temperature, humidity, hash) "
                               "VALUES(?,?,?,?,?,?)",
                               {id, r->sensorKey, r->timestamp, r->temperature, r->humidity, hash});
            !done)
            return done.error();
        draft.kept = Head{id, hash};
        // max keeps the slot from going back when an open alarm keeps a reading of an older half
        // hour.
        known->second = std::max(known->second, slot);
    }
    // chain_state is written once per batch, and only when a kept row was added.
    if (draft.kept.id != keptBefore)
        if (auto u = c.exec("UPDATE chain_state SET head_id = ?, head_hash = ? WHERE name = 'kept_reading'",
                            {draft.kept.id, draft.kept.hash});
            !u)
            return u.error();
    // Audit rows follow the kept readings in the same transaction.
    for (const AuditEntry& e : audits)
        if (Status err = appendAudit(c, e, draft.audit)) return err;
    return {};
}

void RecordChains::trimKept(Database::Writer& w, long days) {
    Connection& c = *w;
    // Only a prefix of the chain may go, so the rows go up to the first one that is
    // still to be kept; a row kept out of time order waits for the rows before it.
    auto firstKept = c.scalarText("SELECT min(id) FROM kept_reading WHERE timestamp >= datetime('now', 'localtime', ?)",
                                  {format("-%d days", days)});
    if (!firstKept) {
        logf("清理保存记录失败: %v", firstKept.error());
        return;
    }
    // With no row inside the window, every row up to the head goes. Example: base 100, first row
    // to keep 251: last is 250, and rows 101 to 250 go.
    const long long last = firstKept->has_value() ? std::stoll(**firstKept) - 1 : keptHead_.id;
    auto base = c.scalarText("SELECT base_id FROM chain_state WHERE name = 'kept_reading'");
    // Nothing is deleted when the base already reaches last.
    if (!base || !base->has_value() || std::stoll(**base) >= last) return;
    // The hash of the last deleted row becomes the new base hash.
    auto hash = c.scalarText("SELECT hash FROM kept_reading WHERE id = ?", {last});
    if (!hash || !hash->has_value()) {
        logf("清理保存记录失败: 找不到第 %d 行", last);
        return;
    }
    const long long firstGone = std::stoll(**base) + 1;
    // A copy of the audit head, so that auditHead_ moves only after COMMIT succeeds.
    Head head = auditHead_;
    Status err;
    if (auto r = c.exec("BEGIN IMMEDIATE"); !r) err = r.error();
    if (!err)
        if (auto r = c.exec("DELETE FROM kept_reading WHERE id <= ?", {last}); !r) err = r.error();
    if (!err)
        if (auto r = c.exec("UPDATE chain_state SET base_id = ?, base_hash = ? WHERE name = 'kept_reading'",
                            {last, **hash});
            !r)
            err = r.error();
    if (!err)
        err = appendAudit(c,
                          {timestampText(nowInstant().wall), "system", "retention", "kept_reading",
                           format(R"({"first_id":%d,"last_id":%d,"last_hash":"%s","days":%d})", firstGone, last,
                                  **hash, days)},
                          head);
    if (!err)
        if (auto r = c.exec("COMMIT"); !r) err = r.error();
    // A failure at any step rolls the whole trim back: the rows, the base and the audit trail stay
    // unchanged.
    if (err) {
        if (c.inTransaction()) c.exec("ROLLBACK");
        logf("清理保存记录失败: %v", *err);
        return;
    }
    auditHead_ = head;
    logf("已清理 %d 条超过%d天的保存记录", last - firstGone + 1, days);
}

}  // namespace sensor
