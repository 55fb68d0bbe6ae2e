// The application context: every long-lived object of the process, built once in
// main, and the threads that work with them.
#pragma once

#include "alarms/alarms.h"
#include "alarms/mail.h"
#include "core/config_store.h"
#include "core/live_state.h"
#include "store/store.h"

#include <memory>

namespace sensor {

class App {
public:
    // Opens ./data.db for the configuration; ends the process with the fatal line
    // when the database cannot be used.
    explicit App(Config config);

    // Starts collection and retention, then serves the web until it fails, which
    // ends the process. TERM and INT commit the queued readings and close the
    // database before the process ends by the signal.
    [[noreturn]] void run();

private:
    ConfigStore config_;
    LiveState live_;
    std::unique_ptr<Store> store_;
    Mailer mailer_;
    AlarmEngine alarms_;
};

}  // namespace sensor
