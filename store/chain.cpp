/*
 * Keeps two hash chains, over audit_log and kept_reading. Each row's hash is the SHA-256 of the
 * previous hash, a newline and a JSON array of the row's fields, with chainStart before the first
 * row. verifyChains recomputes each chain from the base recorded in chain_state and compares its
 * end with the recorded head. It reports the first break of each table in its ChainCheck and
 * returns an error only when a query fails.
 */
#include "store/chain.h"

#include "core/format.h"
#include "core/json_out.h"

#include <openssl/evp.h>

namespace sensor {

// Sixty-four zeros, the width of a hex SHA-256 digest.
const std::string chainStart(64, '0');

std::string chainHash(std::string_view previous, std::string_view content) {
    const std::string message = std::string(previous) + "\n" + std::string(content);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(message.data(), message.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    // Lowercase hex, two characters per byte: byte 0xa5 gives "a5".
    for (unsigned i = 0; i < length; ++i) {
        const unsigned char b = digest[i];
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

std::string auditContent(long long id, const std::string& time, const std::string& actor, const std::string& action,
                         const std::string& target, const std::string& detail) {
    // A JSON array keeps the field boundaries, so moving text between fields changes the content.
    JsonWriter w;
    w.beginArray().integer(id).string(time).string(actor).string(action).string(target).string(detail).endArray();
    return w.take();
}

std::string keptContent(long long id, const std::string& key, const std::string& timestamp,
                        std::optional<double> temperature, std::optional<double> humidity) {
    JsonWriter w;
    w.beginArray().integer(id).string(key).string(timestamp);
    // A missing measurement is written as null, not 0.
    for (const auto& v : {temperature, humidity}) v ? w.number(*v) : w.null();
    w.endArray();
    return w.take();
}

namespace {

// base is where verification starts (the hash before the first kept row); head is the last row
// chain_state expects.
struct ChainState {
    long long baseId = 0, headId = 0;
    std::string baseHash, headHash;
};

Status verifyOne(Connection& c, const std::string& table, const std::string& rowsSQL,
                 const std::function<std::string(const SqlRow&)>& content, ChainCheck& out) {
    out.table = table;
    std::optional<ChainState> state;
    Status err = c.query("SELECT base_id, base_hash, head_id, head_hash FROM chain_state WHERE name = ?", {table},
                         [&](const SqlRow& r) { state = ChainState{r.integer(0), r.integer(2), r.text(1), r.text(3)}; });
    if (err) return err;
    if (!state) {
        out.problem = "chain_state 中没有该链的记录";
        return {};
    }
    long long lastId = state->baseId;
    std::string lastHash = state->baseHash;
    err = c.query(rowsSQL, {}, [&](const SqlRow& r) {
        // After the first problem, the remaining rows are read but ignored.
        if (!out.problem.empty()) return;
        const long long id = r.integer(0);
        if (id <= lastId) {
            out.brokenAt = id;
            out.problem = format("第 %d 行在链的起点 (第 %d 行) 之前或与之重复", id, lastId);
            return;
        }
        const std::string hash = chainHash(lastHash, content(r));
        if (hash != r.text(1)) {
            out.brokenAt = id;
            // With lastId 10, a mismatch at row 13 reports rows 11 to 12 missing, or row 13
            // changed.
            out.problem = id == lastId + 1 ? format("第 %d 行的内容或哈希被改动", id)
                                           : format("第 %d 行之前缺少第 %d 至 %d 行，或该行被改动", id, lastId + 1, id - 1);
            return;
        }
        lastId = id;
        lastHash = hash;
        ++out.rows;
    });
    if (err || !out.problem.empty()) return err;
    if (lastId != state->headId || lastHash != state->headHash) {
        // With head 20 and rows verified up to 17, rows 18 to 20 are missing and brokenAt is 18.
        out.brokenAt = lastId < state->headId ? lastId + 1 : lastId;
        out.problem = lastId < state->headId
                          ? format("链末尾缺少第 %d 至 %d 行", lastId + 1, state->headId)
                          : format("链末尾 (第 %d 行) 与记录的末尾 (第 %d 行) 不符", lastId, state->headId);
    }
    return {};
}

}  // namespace

Result<std::vector<ChainCheck>> verifyChains(Connection& c) {
    // checks[0] is audit_log and checks[1] is kept_reading; an empty problem means the chain is
    // intact.
    std::vector<ChainCheck> checks(2);
    Status err = verifyOne(c, "audit_log", "SELECT id, hash, time, actor, action, target, detail FROM audit_log ORDER BY id",
                           [](const SqlRow& r) {
                               return auditContent(r.integer(0), r.text(2), r.text(3), r.text(4), r.text(5), r.text(6));
                           },
                           checks[0]);
    if (!err)
        err = verifyOne(c, "kept_reading",
                        "SELECT id, hash, sensor_key, timestamp, temperature, humidity FROM kept_reading ORDER BY id",
                        [](const SqlRow& r) {
                            return keptContent(r.integer(0), r.text(2), r.text(3), r.optNumber(4), r.optNumber(5));
                        },
                        checks[1]);
    if (err) return *err;
    return checks;
}

}  // namespace sensor
