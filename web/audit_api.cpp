/*
 * Serves the audit trail and the check of the record chains as JSON. handleAuditTrail refuses
 * limit or before values that are not positive whole numbers with 400, asks Records for the rows
 * and writes six fields per row. handleVerifyRecords leaves the JSON to writeChainChecks, which
 * the report also uses. A failing store call answers 500 with its message.
 */
#include "web/audit_api.h"

#include "core/json_out.h"
#include "web/respond.h"

#include <charconv>

namespace sensor {

namespace {

// The query parameter as a whole positive number; nothing when absent; 0 when not such.
std::optional<long long> positiveParameter(const HttpRequest& req, std::string_view name) {
    // A result of 0 means the value is present but invalid, since valid values are above 0: "12"
    // gives 12, while "-3", "12a" and an empty value give 0.
    auto text = queryValue(req, name);
    if (!text) return std::nullopt;
    long long v = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
    if (ec != std::errc() || end != text->data() + text->size() || v <= 0) return 0;
    return v;
}

}  // namespace

void handleAuditTrail(Records& records, const HttpRequest& req, HttpResponse& res) {
    const auto limit = positiveParameter(req, "limit");
    const auto before = positiveParameter(req, "before");
    if ((limit && *limit == 0) || (before && *before == 0))
        return answerError(res, 400, "limit 和 before 必须是正整数");
    // An absent limit means 100 and larger ones are cut to 1000, so limit=5000 reads at most 1000
    // rows; before stays optional.
    auto rows = records.trail(static_cast<size_t>(std::min(limit.value_or(100), 1000LL)), before);
    if (!rows) return answerError(res, 500, rows.error().message);
    JsonWriter w;
    w.beginObject().key("rows").beginArray();
    for (const AuditRow& r : rows.value()) {
        w.beginObject().key("id").integer(r.id).key("time").string(r.entry.time).key("actor").string(r.entry.actor);
        w.key("action").string(r.entry.action).key("target").string(r.entry.target);
        w.key("detail").string(r.entry.detail).endObject();
    }
    w.endArray().endObject();
    answerJson(res, 200, w.take());
}

void writeChainChecks(JsonWriter& w, const std::vector<ChainCheck>& checks) {
    bool intact = true;
    // An empty list of checks counts as intact.
    for (const ChainCheck& c : checks) intact = intact && c.problem.empty();
    w.beginObject().key("intact").boolean(intact).key("chains").beginArray();
    for (const ChainCheck& c : checks) {
        w.beginObject().key("table").string(c.table).key("rows").integer(c.rows).key("broken_at");
        c.brokenAt ? w.integer(*c.brokenAt) : w.null();
        w.key("problem").string(c.problem).endObject();
    }
    w.endArray().endObject();
}

void handleVerifyRecords(Records& records, const HttpRequest&, HttpResponse& res) {
    auto checks = records.verify();
    if (!checks) return answerError(res, 500, checks.error().message);
    JsonWriter w;
    writeChainChecks(w, checks.value());
    answerJson(res, 200, w.take());
}

}  // namespace sensor
