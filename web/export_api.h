// The CSV export of one sensor's readings for a range of calendar days, for
// auditors and spreadsheet programs.
#pragma once

#include "core/config_store.h"
#include "store/store.h"
#include "web/http.h"

#include <string>
#include <string_view>

namespace sensor {

// GET /api/export?sensor_key=K&from=YYYY-MM-DD&to=YYYY-MM-DD: the readings of the
// days from to to (local days, both included), streamed a page at a time. The
// README describes the columns.
void handleExport(const ConfigStore& config, Store& store, const HttpRequest& req, HttpResponse& res);

// The Content-Disposition value that offers fileName for saving: the name as
// UTF-8 in filename* and an ASCII stand-in in filename, with the characters that
// are unsafe in a file name or a header replaced by "_" in both.
std::string attachmentDisposition(std::string_view fileName);

}  // namespace sensor
