// The application context: every long-lived object of the process, built once in
// main, and the threads that work with them.
#pragma once

#include "alarms/alarms.h"
#include "alarms/mail.h"
#include "core/config_store.h"
#include "core/link_stats.h"
#include "core/live_state.h"
#include "store/store.h"

#include <csignal>
#include <memory>

namespace sensor {

class App {
public:
    // Opens ./data.db for the configuration; ends the process with the fatal line
    // when the database cannot be used.
    explicit App(Config config);

    // Starts collection and retention, then serves the web until it fails, which
    // ends the process. TERM and INT drop the alarm mails not yet sent (logged),
    // commit the queued readings and close the database before the process ends by
    // the signal.
    [[noreturn]] void run();

private:
    // Blocks TERM and INT in the calling thread; the set of the two.
    static sigset_t blockStopSignals();

    // TERM and INT, blocked before any thread starts (the mail thread starts with
    // alarms_), so that every thread inherits the mask and only run()'s stop thread
    // takes them.
    sigset_t stopSignals_ = blockStopSignals();
    WallTime started_;
    ConfigStore config_;
    LiveState live_;
    std::unique_ptr<Store> store_;
    Mailer mailer_;
    AlarmEngine alarms_;
    LinkStatsBook links_;
};

}  // namespace sensor
