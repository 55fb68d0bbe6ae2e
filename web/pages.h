// The login page and the dashboard page, served from the executable with the
// configured footer put in before the first "</body>".
#pragma once

#include "core/config_store.h"
#include "web/http.h"

namespace sensor {

void serveLogin(const ConfigStore& config, const HttpRequest& req, HttpResponse& res);
void serveIndex(const ConfigStore& config, const HttpRequest& req, HttpResponse& res);

}  // namespace sensor
