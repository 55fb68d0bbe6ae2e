// The login page, the dashboard page, the printable report's page and the pages'
// script modules and stylesheets, all served
// from the executable; the pages with the configured footer put in before the first
// "</body>".
#pragma once

#include "core/config_store.h"
#include "web/http.h"

namespace sensor {

void serveLogin(const ConfigStore& config, const HttpRequest& req, HttpResponse& res);
void serveIndex(const ConfigStore& config, const HttpRequest& req, HttpResponse& res);
void serveReport(const ConfigStore& config, const HttpRequest& req, HttpResponse& res);
// The routes "/app/*": the modules of static/app/ by their name.
void serveAppModule(const HttpRequest& req, HttpResponse& res);

}  // namespace sensor
