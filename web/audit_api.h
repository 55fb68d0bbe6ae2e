// The audit trail in the dashboard (administrators): its rows, newest first, and
// the verification of the hash chains of the audit trail and the kept readings.
#pragma once

#include "store/records.h"
#include "web/http.h"

namespace sensor {

// GET /api/audit?limit=N&before=ID: {"rows":[{"id","time","actor","action","target","detail"}]},
// at most N (default 100, at most 1000) rows older than ID; detail is the stored JSON text.
void handleAuditTrail(Records& records, const HttpRequest& req, HttpResponse& res);

// GET /api/records-verify: {"intact": bool, "chains": [{"table", "rows", "broken_at", "problem"}]}.
void handleVerifyRecords(Records& records, const HttpRequest& req, HttpResponse& res);

class JsonWriter;
// The verification as a JSON object, for the route and the report.
void writeChainChecks(JsonWriter& w, const std::vector<ChainCheck>& checks);

}  // namespace sensor
