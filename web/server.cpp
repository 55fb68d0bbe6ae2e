#include "web/server.h"

#include "core/log.h"
#include "web/auth.h"
#include "web/config_api.h"
#include "web/history_api.h"
#include "web/live_api.h"
#include "web/pages.h"
#include "web/respond.h"
#include "web/static_dir.h"

#include <exception>

namespace sensor {

namespace {

// The headers that cpp-httplib adds to a request for its own use.
bool addedByHttplib(const std::string& name) {
    for (const char* added : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"})
        if (name == added) return true;
    return false;
}

std::string exceptionText(std::exception_ptr ep) {
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

void reportPanic(const httplib::Request& req, std::exception_ptr ep) {
    std::string report = "[Recovery] panic recovered:\n" + req.method + " " + req.target + " " + req.version + "\n";
    for (const auto& [name, value] : req.headers) {
        if (addedByHttplib(name)) continue;
        report += name + ": " + (strcasecmp(name.c_str(), "Authorization") == 0 ? "*" : value) + "\n";
    }
    report += "\n" + exceptionText(ep) + "\n";
    logLine(report);
}

// cpp-httplib answers CONNECT, TRACE and PRI requests, which have no route, with an empty 400.
bool unroutedMethod(const httplib::Request& req) {
    return !req.path.empty() && (req.method == "CONNECT" || req.method == "TRACE" || req.method == "PRI");
}

}  // namespace

Router webRoutes(ConfigStore& config, LiveState& live, Store& store) {
    using httplib::Request;
    using httplib::Response;
    // A route's handler with the objects it works on in front of the request.
    auto bind = [](auto handler, auto&... objects) -> Handler {
        return [handler, &objects...](const Request& q, Response& r) { handler(objects..., q, r); };
    };
    Router router;
    RouteGroup root;
    addRoute(router, root, "GET", "/login", bind(serveLogin, config));
    addRoute(router, root, "GET", "/", bind(serveIndex, config));
    for (const char* method : {"GET", "HEAD"})
        addRoute(router, root, method, "/static/*", staticDirectory("/static/", "./static"));

    RouteGroup api{"/api", {authMiddleware(config)}};
    addRoute(router, api, "GET", "/servers", bind(handleServers, config));
    addRoute(router, api, "GET", "/latest", bind(handleLatest, config, live));
    addRoute(router, api, "GET", "/recent", bind(handleRecent24h, store));
    addRoute(router, api, "GET", "/history-range", bind(handleHistoryRange, store));
    addRoute(router, api, "GET", "/history-day", bind(handleHistoryDay, store));
    addRoute(router, api, "GET", "/alarms", bind(handleAlarms, store));
    addRoute(router, api, "PUT", "/sensor-config", bind(handleUpdateSensorConfig, config));
    addRoute(router, api, "PUT", "/gateway-config", bind(handleUpdateGatewayConfig, config));
    addRoute(router, api, "GET", "/sensors-status", bind(handleSensorsStatus, config, live));
    return router;
}

void installRouter(HttpServer& server, Router router) {
    server.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        reportPanic(req, ep);
        res.status = 500;
        res.body.clear();
        res.headers.clear();
    });
    // Answers of cpp-httplib itself for requests that reach no handler.
    using Outcome = httplib::Server::HandlerResponse;
    httplib::Server::HandlerWithResponse onError = [](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty() || !(res.status == 404 || (res.status == 400 && unroutedMethod(req))))
            return Outcome::Unhandled;
        answerNotFound(res);
        return Outcome::Handled;
    };
    server.set_error_handler(onError);

    auto shared = std::make_shared<const Router>(std::move(router));
    auto handler = [shared](const httplib::Request& req, httplib::Response& res) { dispatch(*shared, req, res); };
    // HEAD requests reach the GET handler; the router tells the two apart.
    server.Get(".*", handler);
    server.Put(".*", handler);
    server.Post(".*", handler);
    server.Delete(".*", handler);
    server.Patch(".*", handler);
    server.Options(".*", handler);
}

std::unique_ptr<HttpServer> makeWebServer(ConfigStore& config, LiveState& live, Store& store) {
    auto server = std::make_unique<HttpServer>();
    installRouter(*server, webRoutes(config, live, store));
    return server;
}

void startWebServer(ConfigStore& config, LiveState& live, Store& store) {
    auto server = makeWebServer(config, live, store);
    const NativeInt port = config.current()->Web.Port;
    logf("Web 服务启动在 :%d", port);
    Status err = server->bindEveryAddress(port);
    if (!err) err = server->serve();
    fatal(err ? err->message : "http: Server closed");
}

}  // namespace sensor
