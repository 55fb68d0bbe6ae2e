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

#include "core/clock.h"
#include "core/config.h"
#include "store/outbox.h"
#include "store/readings.h"
#include "uplink/forward_queue.h"
#include "uplink/settings.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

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
    static bool takesEvent(std::string_view kind);

private:
    void wake();
    void attemptConnection();
    void dropConnection(const std::string& reason);
    void onConnect(int rc);
    void onDisconnect(int rc);
    void onPublish(int mid);
    void onMessage(const mosquitto_message& message);
    // The work of a connected client: status, availability, discovery, events and readings.
    void work(std::stop_token stop);
    void publishAvailability(const Config& config);
    void publishDiscovery(const std::shared_ptr<const Config>& config);
    void publishEvents();
    void fillFromDatabase(std::stop_token stop);
    void publishReadings();
    void settle();  // moves the cursor over what was acknowledged
    bool publish(const std::string& topic, const std::string& payload, bool retain, int* mid = nullptr);
    // Milliseconds the thread may sleep now.
    int pollTimeout() const;

    Readings& readings_;
    Outbox& outbox_;
    UplinkSettings settings_;
    UplinkSources sources_;
    UplinkOptions options_;
    int wakeFd_ = -1;

    // Shared with the follower and counts(): guarded by mutex_.
    mutable std::mutex mutex_;
    ForwardQueue queue_;
    std::atomic<bool> connected_{false};
    std::atomic<uint64_t> published_{0};
    std::atomic<uint64_t> eventsPosted_{0};

    // The uplink thread's own.
    mosquitto* mosq_ = nullptr;
    MonoTime attemptStart_{}, nextAttempt_{};
    std::chrono::milliseconds retry_;
    bool outageLogged_ = false;
    std::optional<std::string> lost_;  // the connection was lost, for this reason
    bool cursorLoaded_ = false;
    bool fresh_ = false;  // connected, and the status, availability and discovery are still to go out
    bool rediscover_ = false;
    uint64_t backlogSent_ = 0;  // backlog messages published since live publishing last resumed (repeats counted)
    uint64_t eventsSeen_ = 0;
    bool eventsPending_ = true;
    std::map<int, long long> eventMids_;  // message id: delivery id
    std::vector<long long> eventsAcked_;
    std::map<std::string, bool> availability_;  // as last published, per sensor key
    std::set<std::string> discovered_;          // sensor keys whose discovery went out
    std::shared_ptr<const Config> discoveredFor_;
    double tokens_ = 0;  // backlog readings that may go now
    MonoTime tokensAt_{};
    MonoTime availabilityAt_{};
    bool blockedByBudget_ = false;
};

}  // namespace sensor
