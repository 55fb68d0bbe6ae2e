// The HTTP server: routes, authentication, pages and the JSON API.
#pragma once

#include "core/config_store.h"
#include "core/live_state.h"
#include "store/store.h"
#include "web/alarm_api.h"
#include "web/auth.h"
#include "web/http_server.h"
#include "web/metrics.h"
#include "web/router.h"

namespace sensor {

// The route table: the two pages, the files of staticDir under "/static/", and the
// "/api" group and "/metrics" guarded by authMiddleware, each route open to the
// roles it names (reading to every login, acting on alarms to operators, settings
// and accounts to administrators). The routes that query the
// database or write the configuration file run on the server's workers. Answers
// of the pages and files carry Cache-Control "no-cache", those behind the login
// "private, no-cache".
Router webRoutes(ConfigStore& config, LiveState& live, Store& store, const MetricSources& metrics,
                 const AlarmActions& actions, Authentication& auth, const std::string& staticDir = "./static");

}  // namespace sensor
