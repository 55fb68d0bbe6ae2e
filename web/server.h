// The HTTP server: routes, authentication, pages and the JSON API.
#pragma once

#include "web/http_server.h"
#include "web/router.h"

#include <memory>

// The route table: the two pages, the "./static" directory and the "/api" group
// guarded by authMiddleware.
Router webRoutes();

// Installs on server the handling that every request gets, routed or not: the
// panic catcher (500 with an empty body, report on standard error with the
// Authorization value masked) and the "404 page not found" answer; then routes
// every method to the router.
void installRouter(HttpServer& server, Router router);

// A server with the routes of webRoutes, ready to bind.
std::unique_ptr<HttpServer> makeWebServer();

// Listens on config.Web.Port and serves until listening fails, which ends the process.
[[noreturn]] void startWebServer();
