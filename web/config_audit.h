// What a change of config.json did, as rows of the audit trail: per sensor and
// gateway each setting that changed, old and new, and per account what changed
// (never a password or its hash).
#pragma once

#include "core/config.h"
#include "store/records.h"

#include <string>
#include <vector>

namespace sensor {

// The audit entries of the change from before to after, by actor at time.
std::vector<AuditEntry> configChanges(const Config& before, const Config& after, const std::string& actor,
                                      const std::string& time);

}  // namespace sensor
