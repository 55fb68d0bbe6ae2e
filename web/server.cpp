/*
 * Builds the whole route table once. Public pages and static files go in a root group with no
 * middlewares. The API groups under "/api" each run the login middleware and then a role check
 * before the handler, and the metrics scrape sits behind the same login. Handlers that work on the
 * database or files are marked to run on workers. bind and the reference captures keep references
 * to config, live, store and auth, so those must outlive the returned Router; the parts taken from
 * metrics and actions are copied.
 */
#include "web/server.h"

#include "web/account_api.h"
#include "web/audit_api.h"
#include "web/auth.h"
#include "web/backup_api.h"
#include "web/config_api.h"
#include "web/export_api.h"
#include "web/history_api.h"
#include "web/live_api.h"
#include "web/pages.h"
#include "web/report_api.h"
#include "web/respond.h"
#include "web/static_dir.h"

namespace sensor {

Router webRoutes(ConfigStore& config, LiveState& live, Store& store, const MetricSources& metrics,
                 const AlarmActions& actions, Authentication& auth, const std::string& staticDir) {
    // A route's handler with the objects it works on in front of the request.
    auto bind = [](auto handler, auto&... objects) -> Handler {
        // The handler is copied and the objects are captured by reference. For example,
        // bind(handleServers, config) calls handleServers(config, q, r).
        return [handler, &objects...](const HttpRequest& q, HttpResponse& r) { handler(objects..., q, r); };
    };
    Router router;
    RouteGroup root;
    addRoute(router, root, "GET", "/login", bind(serveLogin, config));
    addRoute(router, root, "GET", "/", bind(serveIndex, config));
    addRoute(router, root, "GET", "/report", bind(serveReport, config));
    // Static files and modules answer both GET and HEAD, while the pages above answer GET alone.
    for (const char* method : {"GET", "HEAD"}) {
        addRoute(router, root, method, "/static/*", staticDirectory("/static/", staticDir));
        addRoute(router, root, method, "/app/*", serveAppModule);
    }

    // Behind the login, so a cache shared by several users must not keep them.
    const std::string privateAnswers = "private, no-cache";
    const Middleware login = authMiddleware(config, auth);
    // The three groups share the prefix and the Cache-Control and differ only in the role they
    // require.
    RouteGroup api{"/api", {login, requireRole(Role::Viewer)}, privateAnswers};
    RouteGroup operatorApi{"/api", {login, requireRole(Role::Operator)}, privateAnswers};
    RouteGroup adminApi{"/api", {login, requireRole(Role::Admin)}, privateAnswers};
    addRoute(router, api, "GET", "/servers", bind(handleServers, config));
    addRoute(router, api, "GET", "/latest", bind(handleLatest, config, live));
    addRoute(router, api, "GET", "/recent", bind(handleRecent24h, store.history()), Runs::OnWorker);
    addRoute(router, api, "GET", "/history-range", bind(handleHistoryRange, store.history()), Runs::OnWorker);
    addRoute(router, api, "GET", "/history-day", bind(handleHistoryDay, store.history()), Runs::OnWorker);
    // The ExportSlots object lives inside the stored handler, so it persists from one export
    // request to the next; mutable lets the handler change it.
    addRoute(router, api, "GET", "/export",
             [&config, &store, exports = ExportSlots()](const HttpRequest& q, HttpResponse& r) mutable {
                 handleExport(config, store.history(), exports, q, r);
             },
             Runs::OnWorker);
    addRoute(router, api, "GET", "/alarms", bind(handleAlarms, store.alarmLog()), Runs::OnWorker);
    addRoute(router, adminApi, "PUT", "/sensor-config", bind(handleUpdateSensorConfig, config, store.records()),
             Runs::OnWorker);
    addRoute(router, adminApi, "PUT", "/gateway-config", bind(handleUpdateGatewayConfig, config, store.records()),
             Runs::OnWorker);
    // Copies: metrics and actions may not outlive this call.
    addRoute(router, operatorApi, "PUT", "/alarm-ack",
             [actions](const HttpRequest& q, HttpResponse& r) { handleAlarmAck(actions, q, r); }, Runs::OnWorker);
    addRoute(router, operatorApi, "PUT", "/sensor-silence",
             [&config, actions](const HttpRequest& q, HttpResponse& r) { handleSensorSilence(config, actions, q, r); },
             Runs::OnWorker);
    addRoute(router, api, "GET", "/sensors-status",
             [&config, &live, alarms = metrics.alarms, actions](const HttpRequest& q, HttpResponse& r) {
                 handleSensorsStatus(config, live, alarms, actions, q, r);
             });
    addRoute(router, api, "GET", "/me", handleMe);
    addRoute(router, api, "PUT", "/password", bind(handleChangePassword, config, store.records(), auth),
             Runs::OnWorker);
    addRoute(router, adminApi, "GET", "/users", bind(handleListUsers, config));
    addRoute(router, adminApi, "PUT", "/users", bind(handlePutUser, config, store.records(), auth), Runs::OnWorker);
    addRoute(router, adminApi, "DELETE", "/users", bind(handleDeleteUser, config, store.records()), Runs::OnWorker);
    addRoute(router, adminApi, "GET", "/audit", bind(handleAuditTrail, store.records()), Runs::OnWorker);
    addRoute(router, adminApi, "GET", "/records-verify", bind(handleVerifyRecords, store.records()), Runs::OnWorker);
    addRoute(router, api, "GET", "/report", bind(handleReport, config, store.history(), store.records()),
             Runs::OnWorker);
    addRoute(router, api, "GET", "/backup",
             [backup = metrics.backup](const HttpRequest& q, HttpResponse& r) { handleBackup(backup, q, r); });

    // An empty prefix gives the path "/metrics". A scraper must log in with at least the viewer
    // role.
    RouteGroup scrape{"", {login, requireRole(Role::Viewer)}, privateAnswers};
    addRoute(router, scrape, "GET", "/metrics",
             [metrics](const HttpRequest& q, HttpResponse& r) { handleMetrics(metrics, q, r); });
    return router;
}

}  // namespace sensor
