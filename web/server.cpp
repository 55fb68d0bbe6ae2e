#include "web/server.h"

#include "web/auth.h"
#include "web/config_api.h"
#include "web/export_api.h"
#include "web/history_api.h"
#include "web/live_api.h"
#include "web/pages.h"
#include "web/respond.h"
#include "web/static_dir.h"

namespace sensor {

Router webRoutes(ConfigStore& config, LiveState& live, Store& store, const MetricSources& metrics,
                 const AlarmActions& actions, const std::string& staticDir) {
    // A route's handler with the objects it works on in front of the request.
    auto bind = [](auto handler, auto&... objects) -> Handler {
        return [handler, &objects...](const HttpRequest& q, HttpResponse& r) { handler(objects..., q, r); };
    };
    Router router;
    RouteGroup root;
    addRoute(router, root, "GET", "/login", bind(serveLogin, config));
    addRoute(router, root, "GET", "/", bind(serveIndex, config));
    for (const char* method : {"GET", "HEAD"}) {
        addRoute(router, root, method, "/static/*", staticDirectory("/static/", staticDir));
        addRoute(router, root, method, "/app/*", serveAppModule);
    }

    // Behind the login, so a cache shared by several users must not keep them.
    const std::string privateAnswers = "private, no-cache";
    RouteGroup api{"/api", {authMiddleware(config)}, privateAnswers};
    addRoute(router, api, "GET", "/servers", bind(handleServers, config));
    addRoute(router, api, "GET", "/latest", bind(handleLatest, config, live));
    addRoute(router, api, "GET", "/recent", bind(handleRecent24h, store), Runs::OnWorker);
    addRoute(router, api, "GET", "/history-range", bind(handleHistoryRange, store), Runs::OnWorker);
    addRoute(router, api, "GET", "/history-day", bind(handleHistoryDay, store), Runs::OnWorker);
    addRoute(router, api, "GET", "/export",
             [&config, &store, exports = ExportSlots()](const HttpRequest& q, HttpResponse& r) mutable {
                 handleExport(config, store, exports, q, r);
             },
             Runs::OnWorker);
    addRoute(router, api, "GET", "/alarms", bind(handleAlarms, store), Runs::OnWorker);
    addRoute(router, api, "PUT", "/sensor-config", bind(handleUpdateSensorConfig, config), Runs::OnWorker);
    addRoute(router, api, "PUT", "/gateway-config", bind(handleUpdateGatewayConfig, config), Runs::OnWorker);
    // Copies: metrics and actions may not outlive this call.
    addRoute(router, api, "PUT", "/alarm-ack",
             [actions](const HttpRequest& q, HttpResponse& r) { handleAlarmAck(actions, q, r); }, Runs::OnWorker);
    addRoute(router, api, "PUT", "/sensor-silence",
             [&config, actions](const HttpRequest& q, HttpResponse& r) { handleSensorSilence(config, actions, q, r); },
             Runs::OnWorker);
    addRoute(router, api, "GET", "/sensors-status",
             [&config, &live, alarms = metrics.alarms, actions](const HttpRequest& q, HttpResponse& r) {
                 handleSensorsStatus(config, live, alarms, actions, q, r);
             });

    RouteGroup scrape{"", {authMiddleware(config)}, privateAnswers};
    addRoute(router, scrape, "GET", "/metrics",
             [metrics](const HttpRequest& q, HttpResponse& r) { handleMetrics(metrics, q, r); });
    return router;
}

}  // namespace sensor
