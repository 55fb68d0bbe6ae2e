// The hash chains over the audit trail and the kept readings. Each row carries the
// SHA-256 (in hex) of the previous row's hash and its own content; chain_state
// holds each chain's base (the last row that retention removed, or the start) and
// head (the last row written), so that a row edited, inserted or deleted by another
// program, at the end too, breaks the chain where it happened.
#pragma once

#include "core/error.h"
#include "store/sqlite.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sensor {

// The hash before the first row of a chain.
extern const std::string chainStart;

// The hash of a row: SHA-256 over the previous row's hash, a line break and the content.
std::string chainHash(std::string_view previous, std::string_view content);

// The content of a row, as hashed: a JSON array of its columns in order, id first.
std::string auditContent(long long id, const std::string& time, const std::string& actor, const std::string& action,
                         const std::string& target, const std::string& detail);
std::string keptContent(long long id, const std::string& key, const std::string& timestamp,
                        std::optional<double> temperature, std::optional<double> humidity);

// The outcome of verifying one chain.
struct ChainCheck {
    std::string table;      // "audit_log" or "kept_reading"
    long long rows = 0;     // rows that hold
    std::optional<long long> brokenAt;  // id of the first row that does not hold
    std::string problem;    // empty when the whole chain holds
};

// Verifies both chains of the database on c, reading every row once.
Result<std::vector<ChainCheck>> verifyChains(Connection& c);

}  // namespace sensor
