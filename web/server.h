// The HTTP server: routes, authentication, pages and the JSON API.
#pragma once

#include "core/config_store.h"
#include "core/live_state.h"
#include "store/store.h"
#include "web/http_server.h"
#include "web/router.h"

#include <memory>

namespace sensor {

// The route table: the two pages, the "./static" directory and the "/api" group
// guarded by authMiddleware.
Router webRoutes(ConfigStore& config, LiveState& live, Store& store);

// Installs on server the handling that every request gets, routed or not: the
// panic catcher (500 with an empty body, report on standard error with the
// Authorization value masked) and the "404 page not found" answer; then routes
// every method to the router.
void installRouter(HttpServer& server, Router router);

// A server with the routes of webRoutes, ready to bind.
std::unique_ptr<HttpServer> makeWebServer(ConfigStore& config, LiveState& live, Store& store);

// Listens on the configured web port and serves until listening fails, which ends
// the process.
[[noreturn]] void startWebServer(ConfigStore& config, LiveState& live, Store& store);

}  // namespace sensor
