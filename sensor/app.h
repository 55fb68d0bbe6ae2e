// The application context: every long-lived object of the process, built once in
// main, and every thread that works with them. The threads are members, started by
// start() and stopped and joined by stop() in the reverse order:
//   the store's writer, the notification sender, housekeeping (rollups and
//   retention), the daily backup, the MQTT uplink (with an mqtt block), one poller
//   per gateway, the web server (its event threads, workers and
//   request-deadline thread), and the watchdog's pings.
// docs/inside.md says what each owns and shares.
#pragma once

#include "alarms/alarms.h"
#include "notify/mail.h"
#include "notify/sender.h"
#include "core/config_store.h"
#include "core/link_stats.h"
#include "core/live_state.h"
#include "store/backup.h"
#include "sensor/watchdog.h"
#include "store/store.h"
#include "uplink/uplink.h"
#include "web/auth.h"
#include "web/http_server.h"
#include "web/metrics.h"

#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace sensor {

// Where the program keeps its files: the working directory in production.
struct AppPaths {
    std::string config = "config.json";
    std::string database = "./data.db";
    std::string staticDir = "./static";
    std::string backups = "./backup";  // unless backup_dir is set
};

class App {
public:
    // Opens the database for the configuration; ends the process with the fatal line
    // when the database cannot be used or backup_time is no time of day.
    explicit App(Config config, AppPaths paths = {});
    ~App();  // as stop()
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Starts every thread, the web server last on the configured port; the error of
    // a web server that cannot listen (the other threads then run until stop()).
    Status start();
    // Stops and joins every thread in the reverse order of their start (the
    // notifications not yet sent wait in the database for the next start), commits
    // the queued readings and closes the database. Once stopped, an App stays stopped.
    void stop();

    // start(), then waits for TERM or INT (blocked by blockStopSignals before any
    // thread started), stop(), and ends the process by that signal. A web server
    // that cannot listen ends the process with the fatal line.
    [[noreturn]] void run();

    // Blocks TERM and INT in the calling thread, and so in every thread it starts
    // later; the set of the two.
    static sigset_t blockStopSignals();

private:
    MetricSources metricSources();
    AlarmActions alarmActions();
    // Hands the event to the outbox and wakes those who send it.
    void post(NotifyEvent event, const AlarmRowRef& row);

    AppPaths paths_;
    WallTime started_;
    ConfigStore config_;
    LiveState live_;
    LinkStatsBook links_;
    std::unique_ptr<Store> store_;
    Backups backups_;
    Mailer mailer_;
    Sender sender_;
    AlarmEngine alarms_;
    Authentication auth_;
    std::unique_ptr<Uplink> uplink_;  // with a usable mqtt block
    HttpServer web_;
    Watchdog watchdog_;
    bool running_ = false;
    bool stopped_ = false;
    // The threads, in the order of their start.
    std::jthread writer_;
    std::jthread notify_;
    std::jthread housekeeping_;
    std::jthread backup_;
    std::jthread uplinkThread_;
    std::vector<std::jthread> pollers_;
    std::jthread watchdogThread_;
};

}  // namespace sensor
