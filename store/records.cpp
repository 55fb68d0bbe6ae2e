/*
 * Passes audit rows and flushes on to the Readings writer, and reads the audit trail and the chain
 * checks through it.
 */
#include "store/records.h"

#include "store/readings.h"

namespace sensor {

void Records::audit(AuditEntry entry) { readings_.queueAudit(std::move(entry)); }

void Records::flush() { readings_.commit(); }

Result<std::vector<AuditRow>> Records::trail(size_t limit, std::optional<long long> before) {
    std::vector<AuditRow> rows;
    // ?1 stays NULL when before is not given, so the WHERE clause lets every id through; ?2 is the
    // limit.
    std::vector<SqlValue> params{nullptr, static_cast<long long>(limit)};
    if (before) params[0] = *before;
    Status err = readings_.queryWrites([&](Connection& c) {
        return c.query("SELECT id, time, actor, action, target, detail FROM audit_log "
                       "WHERE ?1 IS NULL OR id < ?1 ORDER BY id DESC LIMIT ?2",
                       params, [&](const SqlRow& r) {
                           rows.push_back({r.integer(0), {r.text(1), r.text(2), r.text(3), r.text(4), r.text(5)}});
                       });
    });
    if (err) return *err;
    return rows;
}

Result<std::vector<ChainCheck>> Records::verify() {
    std::optional<Result<std::vector<ChainCheck>>> checks;
    Status err = readings_.queryCommitted([&](Connection& c) {
        checks = verifyChains(c);
        // The chain result leaves the callback through checks; its error is also returned as the
        // Status, so that the failure reaches err.
        return checks->ok() ? Status{} : Status{checks->error()};
    });
    if (err) return *err;
    return std::move(*checks);
}

}  // namespace sensor
