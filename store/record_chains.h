// The writer's side of the records (store/records.h): the heads of the hash chains
// of the audit trail and the kept readings (store/chain.h), and each sensor's last
// kept half hour. Used by store/ alone.
//
// Threads: the state is guarded by the database's writer lock; every member function
// but the constructor takes the Writer that holds it.
#pragma once

#include "core/error.h"
#include "store/database.h"
#include "store/journal.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace sensor {

struct AuditEntry;

class RecordChains {
public:
    // Loads the heads of the two chains; before any thread runs.
    explicit RecordChains(Database& db);
    RecordChains(const RecordChains&) = delete;
    RecordChains& operator=(const RecordChains&) = delete;

    // The last row of a hash chain.
    struct Head {
        long long id = 0;
        std::string hash;
    };
    // What a batch changes of the record keeping, applied once it is committed.
    struct Draft {
        Head audit, kept;
        std::map<std::string, std::string> keptSlots;
    };
    // The state as it is now, for a batch to change.
    Draft draft(const Database::Writer& w) const;
    // Within the batch's transaction: a kept copy of each reading that is the first
    // of its sensor's half hour or comes while an alarm of its sensor is open (each
    // reading with whether its insert succeeded), then the audit rows, all chained;
    // the heads move in draft.
    Status write(Database::Writer& w, const std::vector<std::pair<const JournalRecord*, bool>>& readings,
                 const std::vector<AuditEntry>& audits, Draft& draft);
    // The batch of draft was committed.
    void apply(const Database::Writer& w, Draft draft);
    // Deletes kept readings older than days, as a prefix of the chain, with an audit row; logged.
    void trimKept(Database::Writer& w, long days);

private:
    // Appends one audit row to the chain whose head is given, and moves the head.
    static Status appendAudit(Connection& c, const AuditEntry& entry, Head& head);

    Head auditHead_, keptHead_;
    std::map<std::string, std::string> keptSlots_;
};

}  // namespace sensor
