/*
 * Keeps routes in insertion order and matches them by linear scan, so the first route added for a
 * method and path wins. dispatch runs a route's middlewares in order and stops when one answers or
 * asks for a worker; otherwise it runs the handler. Without a route, it tries the same path with
 * its trailing slash toggled before answering 404.
 */
#include "web/router.h"

#include "web/respond.h"

#include <stdexcept>

namespace sensor {

namespace {

bool matches(const Route& route, const std::string& path) {
    if (route.path.ends_with("/*"))
        return path.starts_with(std::string_view(route.path).substr(0, route.path.size() - 1));
    return route.path == path;
}

const Route* find(const Router& router, const std::string& method, const std::string& path) {
    for (const Route& r : router.routes)
        if (r.method == method && matches(r, path)) return &r;
    return nullptr;
}

}  // namespace

void addRoute(Router& router, const RouteGroup& group, std::string method, const std::string& path, Handler handler,
              Runs runs) {
    router.routes.push_back(
        Route{std::move(method), group.prefix + path, group.middlewares, std::move(handler), runs, group.cacheControl});
}

const Route* findRoute(const Router& router, const HttpRequest& req) { return find(router, req.method, req.path); }

bool dispatch(const Router& router, const Route* route, HttpRequest& req, HttpResponse& res) {
    if (route) {
        for (const Middleware& m : route->middlewares) {
            const Next next = m(req, res);
            if (next == Next::Answered) return true;
            if (next == Next::OnWorker) {
                // A request for a worker from code already running on one is treated as a logic
                // error and thrown.
                if (req.onWorker) throw std::logic_error("a middleware asked for a worker while on one");
                // Nothing is answered yet. Since the loop starts at the first middleware, a rerun
                // passes through every middleware again.
                return false;
            }
        }
        route->handler(req, res);
        return true;
    }
    // "/api/users/" becomes "/api/users", and "/api/users" becomes "/api/users/". "/" becomes "",
    // which the check below skips.
    std::string other = req.path.ends_with('/') ? req.path.substr(0, req.path.size() - 1) : req.path + "/";
    if (!other.empty() && find(router, req.method, other)) {
        size_t q = req.target.find('?');
        // The query is carried over, so the redirected request keeps its parameters.
        if (q != std::string::npos) other += req.target.substr(q);
        // 307 tells clients to repeat the same method and body, which a non-GET request needs.
        res.status = req.method == "GET" ? 301 : 307;
        res.setHeader("Location", other);
        return true;
    }
    answerNotFound(res);
    return true;
}

}  // namespace sensor
