// The MQTT uplink: one client thread (App::uplink_) that publishes every reading
// to a broker, the sensors' availability and the box's own status (retained, with a
// last will), the alarm events of the outbox, and Home Assistant's discovery.
//
// Store and forward: the database is the buffer. The cursor, a row id kept in
// data.db, marks the last reading the broker acknowledged; after an outage or a
// restart the readings beyond it are read from the database in order and sent on
// the backlog topics at a bounded rate, then live publishing resumes. Delivery is
// at least once (QoS 1): a reading may come twice, never not at all.
//
// Threads: run is the uplink thread; the follower's calls come from the pollers and
// the writer (under the store's locks) and only take this object's lock, which is
// never held across the network or the database; eventsPosted and counts may be
// called from any thread.
#pragma once

#include "core/config.h"
#include "store/outbox.h"
#include "store/readings.h"
#include "uplink/settings.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace sensor {

struct UplinkSources {
    std::function<std::shared_ptr<const Config>()> config;
    // The sensor's availability by the connection-loss rule: true while it counts as
    // online, false once its connection-loss alarm is raised; nothing before its first check.
    std::function<std::optional<bool>(const std::string& key)> online;
};

struct UplinkOptions {
    size_t capacity = 2048;  // readings held in memory
    size_t maxInFlight = 256;  // messages published and not yet acknowledged
    std::chrono::milliseconds firstRetry{1000};  // doubled at each failed connection in a row
    std::chrono::milliseconds longestRetry{60000};
    std::chrono::milliseconds connectTimeout{30000};
};

// For /metrics.
struct UplinkCounts {
    bool connected = false;
    uint64_t published = 0;  // readings the broker acknowledged since the start
    long long waiting = 0;   // readings taken and not yet acknowledged
};

class Uplink {
public:
    // The readings to forward and their cursor come from readings; the events, from
    // the outbox.
    Uplink(Readings& readings, Outbox& outbox, UplinkSettings settings, UplinkSources sources,
           UplinkOptions options = {});
    ~Uplink();
    Uplink(const Uplink&) = delete;
    Uplink& operator=(const Uplink&) = delete;

    // What the readings are to tell the uplink; for Readings::follow before any thread appends.
    ReadingFollower follower();
    // Reads the cursor; at the first start, the newest reading stored, so that the
    // readings the database held before are not sent. Call before the pollers start,
    // so that none of theirs counts as held before; run() tries again when it failed.
    Status loadCursor();
    // The uplink thread, until stop is requested; then the status goes "offline" and
    // the cursor is queued for the store's last commit.
    void run(std::stop_token stop);
    // Events were posted to the outbox: the thread sends them.
    void eventsPosted();
    UplinkCounts counts() const;

    // The outbox channel of the events the uplink publishes.
    static constexpr const char* channel = "mqtt";
    // The event kinds it publishes.
    static bool takesEvent(EventKind kind);

private:
    // Defined in uplink.cpp, so that includers see neither libmosquitto nor the queue.
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sensor
