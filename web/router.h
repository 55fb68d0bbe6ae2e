// The route table of the web service: exact paths and path prefixes per method,
// each with its chain of middlewares, and the answers for requests that match none.
#pragma once

#include "web/http.h"

#include <functional>
#include <string>
#include <vector>

namespace sensor {

using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;

// What a middleware did with a request: passed it on, answered it (which stops the
// chain), or found that it must wait and asks for the chain to run again on a worker.
enum class Next { Pass, Answered, OnWorker };
// Middlewares may note what they found in the request (its login) for those after them.
using Middleware = std::function<Next(HttpRequest&, HttpResponse&)>;

// Where a route's handler runs: at once on the server's event threads, or on a
// worker while its connection waits, for handlers that may wait themselves (on
// the database or on a file write).
enum class Runs { Inline, OnWorker };

struct Route {
    std::string method;
    std::string path;  // a path ending in "/*" matches every path below it
    std::vector<Middleware> middlewares;
    Handler handler;
    Runs runs = Runs::Inline;
    std::string cacheControl;  // of its 200 answers (see HttpServer)
};

// Routes under a common path prefix that share middlewares and a Cache-Control.
struct RouteGroup {
    std::string prefix;
    std::vector<Middleware> middlewares;
    // Caches may keep the answers but must ask the server before each use.
    std::string cacheControl = "no-cache";
};

struct Router {
    std::vector<Route> routes;
};

void addRoute(Router& router, const RouteGroup& group, std::string method, const std::string& path, Handler handler,
              Runs runs = Runs::Inline);

// The first route of the request's method that matches its path; nothing when none does.
const Route* findRoute(const Router& router, const HttpRequest& req);

// Runs route (from findRoute) for the request: its middlewares, then its handler.
// Without a route, a path that matches a route of the request's method once a
// trailing slash is added or removed is redirected there (301 for GET, 307 for the
// other methods), and anything else answers 404 "404 page not found". False, with
// nothing answered, when a middleware asked for a worker and req is not on one.
bool dispatch(const Router& router, const Route* route, HttpRequest& req, HttpResponse& res);

}  // namespace sensor
