// The route table of the web service: exact paths and path prefixes per method,
// each with its chain of middlewares, and the answers for requests that match none.
#pragma once

#include <functional>
#include <httplib.h>
#include <string>
#include <vector>

namespace sensor {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
// Passes the request on (true) or has answered it and stops the chain (false).
using Middleware = std::function<bool(const httplib::Request&, httplib::Response&)>;

struct Route {
    std::string method;
    std::string path;  // a path ending in "/*" matches every path below it
    std::vector<Middleware> middlewares;
    Handler handler;
};

// Routes under a common path prefix that share middlewares.
struct RouteGroup {
    std::string prefix;
    std::vector<Middleware> middlewares;
};

struct Router {
    std::vector<Route> routes;
};

void addRoute(Router& router, const RouteGroup& group, std::string method, const std::string& path, Handler handler);

// Runs the first route of the request's method that matches its path. Otherwise a
// path that matches a route of that method once a trailing slash is added or removed
// is redirected there (301 for GET, 307 for the other methods), and anything else
// answers 404 "404 page not found".
void dispatch(const Router& router, const httplib::Request& req, httplib::Response& res);

}  // namespace sensor
