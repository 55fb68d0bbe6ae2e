// The records kept for audits: the audit trail and the kept readings (one per sensor
// and 30 minutes, and every reading while an alarm of the sensor is open, kept for
// years), each a hash chain (store/chain.h). The kept readings are written with each
// commit of readings (store/readings.h); their retention runs with the others
// (History::cleanOldData).
//
// Threads: every member function may be called from any thread; audit only takes the
// readings' queue lock.
#pragma once

#include "core/error.h"
#include "store/chain.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace sensor {

class Readings;

// One row of the audit trail: who did what to what, and when.
struct AuditEntry {
    std::string time;   // local time, "2025-03-07 08:05:09"
    std::string actor;  // the login, or "system"
    // sensor-settings, gateway-settings, account-added, account-changed, account-removed,
    // alarm-ack, sensor-silence, server-start, server-stop, downtime, login-throttled or retention
    std::string action;
    std::string target;  // the sensor key, gateway, account or address; "" for none
    std::string detail;  // a JSON object: each changed field as [old, new], a note, counts
};

struct AuditRow {
    long long id = 0;
    AuditEntry entry;
};

class Records {
public:
    explicit Records(Readings& readings) : readings_(readings) {}
    Records(const Records&) = delete;
    Records& operator=(const Records&) = delete;

    // Queues the entry like an alarm row; the writer commits it at once, chained to
    // the one before. One that cannot be stored is logged.
    void audit(AuditEntry entry);
    // Commits what waits, on the caller's thread: after the rows of a person's act, so
    // that the answer to it stands for rows that a power cut keeps.
    void flush();
    // The newest rows, newest first, at most limit; with before, only rows older than that id.
    Result<std::vector<AuditRow>> trail(size_t limit, std::optional<long long> before = std::nullopt);
    // Verifies the hash chains of the audit trail and the kept readings.
    Result<std::vector<ChainCheck>> verify();

private:
    Readings& readings_;
};

}  // namespace sensor
