// The service manager's watchdog (systemd, Type=notify): READY=1 once the server
// serves, STOPPING=1 when it stops, and WATCHDOG=1 at half the watchdog's interval
// only while every poller and the store's writer make progress, so that a thread
// that hangs gets the process restarted. Without WATCHDOG_USEC nothing is pinged;
// without NOTIFY_SOCKET nothing is sent at all.
//
// Threads: the watched threads report from their own threads, run is the
// watchdog's thread, and the rest is called by App::start and App::stop. The
// reports are guarded by ProgressWatch's mutex, which is held for no input or output.
#pragma once

#include "core/clock.h"
#include "core/config.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace sensor {

// Threads that must report progress at least once per bound of their own, timed on
// the monotonic clock of core/clock.h.
class ProgressWatch {
public:
    struct Overdue {
        std::string name;
        std::chrono::nanoseconds silent;  // since its last report
    };
    // Watches a thread from now on, as though it had just reported; its index.
    size_t watch(std::string name, std::chrono::nanoseconds bound);
    void progressed(size_t index);
    // The threads silent for longer than their bound and the allowance together.
    std::vector<Overdue> overdue(std::chrono::nanoseconds allowance) const;

private:
    struct Watched {
        std::string name;
        std::chrono::nanoseconds bound;
        MonoTime last;
    };
    mutable std::mutex mutex_;
    std::vector<Watched> watched_;
};

// The longest time between the ends of two cycles of the gateway's poller: a period
// and the longest cycle, every request taking its full time-out.
std::chrono::nanoseconds pollerBound(const ModbusServer& gateway, std::chrono::nanoseconds period);

class Watchdog {
public:
    using Notifier = std::function<void(const char* state)>;
    // The manager's socket and interval, from NOTIFY_SOCKET and WATCHDOG_USEC.
    Watchdog();
    // interval: the watchdog's, none when the manager expects no pings.
    Watchdog(Notifier notify, std::optional<std::chrono::nanoseconds> interval);

    // Watches the writer, which turns (commits, or finds nothing to commit) at least
    // once per batchAge; the call for each turn.
    std::function<void()> watchWriter(std::chrono::nanoseconds batchAge);
    // Watches the poller of each gateway; the call at the end of each cycle, by the
    // poller's index.
    std::function<void(size_t)> watchPollers(const JsonList<ModbusServer>& gateways, std::chrono::nanoseconds period);

    void ready();     // READY=1
    void stopping();  // STOPPING=1
    // WATCHDOG=1 when no watched thread is overdue, allowing each the watchdog's
    // interval beyond its bound: the interval is the longest stall the service
    // tolerates (a slow commit, a request that hangs). Logs when the pings stop and
    // when they resume. Nothing without an interval.
    void check();
    // check at once and then at each half interval, until stop; returns at once
    // without an interval.
    void run(std::stop_token stop);

private:
    Notifier notify_;
    std::optional<std::chrono::nanoseconds> interval_;
    ProgressWatch progress_;
    bool withheld_ = false;  // the last check sent no ping; run's thread only
};

}  // namespace sensor
