// The login page and the dashboard page, served from the executable with the
// configured footer put in before the first "</body>".
#pragma once

#include "core/config_store.h"

#include <httplib.h>

namespace sensor {

void serveLogin(const ConfigStore& config, const httplib::Request& req, httplib::Response& res);
void serveIndex(const ConfigStore& config, const httplib::Request& req, httplib::Response& res);

}  // namespace sensor
