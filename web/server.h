// The HTTP server: routes, authentication, pages and the JSON API.
#pragma once

// Listens on config.Web.Port and serves until listening fails, which ends the process.
[[noreturn]] void startWebServer();
