/*
 * Runs the MQTT uplink on one thread: a poll loop over an eventfd and a libmosquitto client driven
 * by hand, reconnection with a doubling delay, and on each connected pass the status, per-sensor
 * availability, discovery, outbox events and readings. The follower's callbacks feed the
 * ForwardQueue from other threads under mutex_; this thread reads backlog rows into it, takes
 * items under a token bucket for the backlog topic, and moves the stored cursor as
 * acknowledgements arrive. libmosquitto calls its callbacks inside the loop calls on this thread,
 * so the thread's own fields need no lock.
 */
#include "uplink/uplink.h"

#include "core/clock.h"
#include "core/format.h"
#include "core/log.h"
#include "uplink/forward_queue.h"
#include "uplink/messages.h"

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <poll.h>
#include <set>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace sensor {

namespace {

// Every message is published at least once; its PUBACK reaches onPublish with the message id.
constexpr int qos = 1;
constexpr size_t eventsPerPass = 20;
constexpr auto availabilityEvery = std::chrono::seconds(1);

void initLibrary() {
    // A function-local static is initialised once, thread-safely, however many Impl are built.
    static const int once = mosquitto_lib_init();
    (void)once;
}

// libmosquitto's text of an error, without its full stop, for a line that goes on after it.
std::string reasonOf(int rc) {
    // MOSQ_ERR_ERRNO leaves the reason in errno.
    std::string text = rc == MOSQ_ERR_ERRNO ? errnoText(errno) : mosquitto_strerror(rc);
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

// Every sensor of the configuration: key and the name the dashboard shows.
std::vector<std::pair<std::string, std::string>> sensorsOf(const Config& c) {
    std::vector<std::pair<std::string, std::string>> list;
    for (const ModbusServer& gateway : c.ModbusServers)
        for (const SensorConfig& sensor : gateway.Sensors)
            list.emplace_back(generateSensorKey(gateway, sensor.SlaveID), sensor.Name);
    return list;
}

}  // namespace

// The uplink's state and its work, behind Uplink's interface.
class Uplink::Impl {
public:
    Impl(Readings& readings, Outbox& outbox, UplinkSettings settings, UplinkSources sources, UplinkOptions options);
    ~Impl();

    // Uplink's calls, as uplink.h states them.
    ReadingFollower follower();
    Status loadCursor();
    void run(std::stop_token stop);
    void eventsPosted();
    UplinkCounts counts() const;

private:
    // The Impl that libmosquitto's callbacks were given.
    static Impl& self(void* user) { return *static_cast<Impl*>(user); }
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
    // Read by the follower's callback without taking the thread's state.
    std::atomic<bool> connected_{false};
    std::atomic<uint64_t> published_{0};
    std::atomic<uint64_t> eventsPosted_{0};

    // The uplink thread's own.
    mosquitto* mosq_ = nullptr;
    MonoTime attemptStart_{}, nextAttempt_{};
    // Doubles on each failure up to longestRetry and goes back to firstRetry on a connection.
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
    // Refilled at backlogPerSecond and capped in publishReadings; spent by backlog readings only.
    double tokens_ = 0;  // backlog readings that may go now
    MonoTime tokensAt_{};
    MonoTime availabilityAt_{};
    // Set when the budget alone holds readings back, which shortens the poll.
    bool blockedByBudget_ = false;
};

Uplink::Uplink(Readings& readings, Outbox& outbox, UplinkSettings settings, UplinkSources sources,
               UplinkOptions options)
    : impl_(std::make_unique<Impl>(readings, outbox, std::move(settings), std::move(sources), options)) {}

Uplink::~Uplink() = default;

ReadingFollower Uplink::follower() { return impl_->follower(); }

Status Uplink::loadCursor() { return impl_->loadCursor(); }

void Uplink::run(std::stop_token stop) { impl_->run(stop); }

void Uplink::eventsPosted() { impl_->eventsPosted(); }

UplinkCounts Uplink::counts() const { return impl_->counts(); }

Uplink::Impl::Impl(Readings& readings, Outbox& outbox, UplinkSettings settings, UplinkSources sources,
                   UplinkOptions options)
    : readings_(readings), outbox_(outbox), settings_(std::move(settings)), sources_(std::move(sources)),
      options_(options), queue_(0, 0, options.capacity), retry_(options.firstRetry) {
    initLibrary();
    // Non-blocking, so neither wake nor the drain in run can block; if this fails the fd is -1,
    // which poll ignores, and the thread wakes by its time-out.
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Uplink::Impl::~Impl() {
    if (mosq_) mosquitto_destroy(mosq_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool Uplink::takesEvent(EventKind kind) { return kindInfo(kind).published; }

ReadingFollower Uplink::Impl::follower() {
    return ReadingFollower{
        [this](const JournalRecord& r) {
            bool live;
            {
                std::lock_guard lock(mutex_);
                queue_.appended(r, connected_);
                live = queue_.mode() == ForwardQueue::Mode::Live;
            }
            if (live) wake();
        },
        [this](const std::vector<CommittedReading>& rows) {
            std::lock_guard lock(mutex_);
            queue_.committed(rows);
        },
    };
}

void Uplink::Impl::wake() {
    const uint64_t one = 1;
    // An eventfd adds to its counter, so several wakes before a read cost one wake-up.
    if (wakeFd_ >= 0 && ::write(wakeFd_, &one, sizeof one) < 0) {
        // Full (never, in practice) or closed: the thread wakes by its time-out.
    }
}

void Uplink::Impl::eventsPosted() {
    ++eventsPosted_;
    wake();
}

UplinkCounts Uplink::Impl::counts() const {
    std::lock_guard lock(mutex_);
    return {connected_, published_, queue_.waiting()};
}

bool Uplink::Impl::publish(const std::string& topic, const std::string& payload, bool retain, int* mid) {
    const int rc = mosquitto_publish(mosq_, mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                                     retain);
    return rc == MOSQ_ERR_SUCCESS;
}

void Uplink::Impl::attemptConnection() {
    const MonoTime now = nowInstant().mono;
    // A clean session keeps nothing at the broker; what was in flight is sent again from the queue
    // after connectionLost.
    mosq_ = mosquitto_new(settings_.clientId.c_str(), true, this);
    if (!mosq_) {
        dropConnection("out of memory");
        return;
    }
    attemptStart_ = now;
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // Room for maxInFlight readings plus one pass of events plus 64.
    mosquitto_int_option(mosq_, MOSQ_OPT_SEND_MAXIMUM, static_cast<int>(options_.maxInFlight + eventsPerPass + 64));
    const std::string status = Topics{settings_.topicPrefix}.status();
    // The broker publishes the retained "offline" (7 bytes) if the connection ends without a
    // disconnect.
    int rc = mosquitto_will_set(mosq_, status.c_str(), 7, "offline", qos, true);
    if (rc == MOSQ_ERR_SUCCESS && !settings_.username.empty())
        rc = mosquitto_username_pw_set(mosq_, settings_.username.c_str(),
                                       settings_.password.empty() ? nullptr : settings_.password.c_str());
    if (rc == MOSQ_ERR_SUCCESS && !settings_.caFile.empty())
        rc = mosquitto_tls_set(mosq_, settings_.caFile.c_str(), nullptr,
                               settings_.certFile.empty() ? nullptr : settings_.certFile.c_str(),
                               settings_.keyFile.empty() ? nullptr : settings_.keyFile.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        dropConnection(reasonOf(rc));
        return;
    }
    // Captureless lambdas convert to the library's function pointers; the user data passed to
    // mosquitto_new leads back to this Impl.
    mosquitto_connect_callback_set(mosq_, [](mosquitto*, void* u, int rc) { self(u).onConnect(rc); });
    mosquitto_disconnect_callback_set(mosq_, [](mosquitto*, void* u, int rc) { self(u).onDisconnect(rc); });
    mosquitto_publish_callback_set(mosq_, [](mosquitto*, void* u, int mid) { self(u).onPublish(mid); });
    mosquitto_message_callback_set(mosq_,
                                   [](mosquitto*, void* u, const mosquitto_message* m) { self(u).onMessage(*m); });
    // Returns before the broker answers; onConnect follows from a later loop_read, and run drops
    // the attempt after connectTimeout.
    rc = mosquitto_connect_async(mosq_, settings_.host.c_str(), settings_.port, settings_.keepaliveSec);
    if (rc != MOSQ_ERR_SUCCESS) dropConnection(reasonOf(rc));
}

void Uplink::Impl::dropConnection(const std::string& reason) {
    // exchange tells the log line whether a connection was lost or never made.
    const bool wasConnected = connected_.exchange(false);
    if (mosq_) {
        mosquitto_destroy(mosq_);
        mosq_ = nullptr;
    }
    {
        std::lock_guard lock(mutex_);
        queue_.connectionLost();
    }
    // Unacknowledged deliveries are still waiting in the outbox and are read again, since
    // eventsPending_ is set.
    eventMids_.clear();
    eventsAcked_.clear();
    eventsPending_ = true;
    fresh_ = false;
    // Only the first failure of an outage is logged; onConnect resets this.
    if (!outageLogged_) {
        outageLogged_ = true;
        if (wasConnected) logf("MQTT 连接断开: %s，将自动重连", reason);
        else logf("MQTT 无法连接 %s:%d: %s，将自动重试", settings_.host, settings_.port, reason);
    }
    nextAttempt_ = nowInstant().mono + retry_;
    // With firstRetry 1 s the waits run 1, 2, 4, … seconds until longestRetry.
    retry_ = std::min(retry_ * 2, options_.longestRetry);
}

void Uplink::Impl::onConnect(int rc) {
    if (rc != 0) {
        // The broker closes the connection after a refusal; the loop notices and retries.
        if (!outageLogged_) {
            outageLogged_ = true;
            logf("MQTT 连接被拒绝: %s", mosquitto_connack_string(rc));
        }
        return;
    }
    connected_ = true;
    outageLogged_ = false;
    retry_ = options_.firstRetry;
    // The next work() publishes the status, availability and discovery again.
    fresh_ = true;
    logf("MQTT 已连接 %s:%d", settings_.host, settings_.port);
}

void Uplink::Impl::onDisconnect(int rc) {
    // The client is destroyed by the loop, outside the library's call.
    lost_ = rc == MOSQ_ERR_SUCCESS ? "disconnected" : reasonOf(rc);
}

void Uplink::Impl::onPublish(int mid) {
    // Event message ids are checked first; any other id may name a reading, and published_ counts
    // only those the queue knew.
    if (auto it = eventMids_.find(mid); it != eventMids_.end()) {
        eventsAcked_.push_back(it->second);
        eventMids_.erase(it);
        return;
    }
    std::lock_guard lock(mutex_);
    if (queue_.acked(mid)) ++published_;
}

void Uplink::Impl::onMessage(const mosquitto_message& m) {
    const std::string topic = m.topic ? m.topic : "";
    // A negative length is taken as none.
    const std::string payload(static_cast<const char*>(m.payload), static_cast<size_t>(std::max(m.payloadlen, 0)));
    // The subscriber's status topic: "online" means it restarted and needs discovery again.
    if (topic == settings_.discoveryPrefix + "/status") {
        if (payload == "online") rediscover_ = true;
        return;
    }
    // A retained entity of a sensor that is no longer configured is removed.
    if (payload.empty()) return;
    auto sensor = discoveredSensor(settings_, topic);
    if (!sensor) return;
    const auto config = sources_.config();
    for (const auto& [key, name] : sensorsOf(*config))
        if (topicSafe(key) == *sensor) return;
    // A retained empty payload removes the entity.
    publish(topic, "", true);
}

Status Uplink::Impl::loadCursor() {
    // The cursor is read once; later calls keep the queue as it is.
    if (cursorLoaded_) return {};
    auto stored = readings_.uplinkCursor();
    if (!stored) return stored.error();
    auto newest = readings_.newestId();
    if (!newest) return newest.error();
    // The first start sends what comes from now on, not the weeks the database holds.
    const long long cursor = stored->value_or(*newest);
    // Stored at once, so the next start resumes from here instead of from the newest row then.
    if (!*stored) readings_.setUplinkCursor(cursor);
    std::lock_guard lock(mutex_);
    // Under the lock, since the follower may already be appending.
    queue_ = ForwardQueue(cursor, *newest, options_.capacity);
    cursorLoaded_ = true;
    return {};
}

void Uplink::Impl::run(std::stop_token stop) {
    // Retries every 10 s; sleepFor returns false when a stop is requested.
    while (Status err = loadCursor()) {
        logf("MQTT 上传位置读取失败: %v", *err);
        if (!sleepFor(std::chrono::seconds(10), stop)) return;
    }
    // The first refill counts from now.
    tokensAt_ = nowInstant().mono;
    while (!stop.stop_requested()) {
        const MonoTime now = nowInstant().mono;
        if (!mosq_ && now >= nextAttempt_) attemptConnection();
        // An attempt the broker has not answered within connectTimeout is dropped.
        if (mosq_ && !connected_ && now - attemptStart_ > options_.connectTimeout) dropConnection("time-out");
        if (mosq_ && connected_) work(stop);

        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {-1, 0, 0}};
        nfds_t count = 1;
        if (mosq_ && mosquitto_socket(mosq_) >= 0) {
            // POLLOUT is asked for only while the library holds unsent data.
            fds[1] = {mosquitto_socket(mosq_), static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)), 0};
            count = 2;
        }
        ::poll(fds, count, pollTimeout());
        if (fds[0].revents & POLLIN) {
            uint64_t n;
            // Drains the counter so the next poll blocks again.
            if (::read(wakeFd_, &n, sizeof n) < 0) {
                // Nothing to read: another wake-up took it.
            }
        }
        if (!mosq_) continue;
        int rc = MOSQ_ERR_SUCCESS;
        // Errors and hang-ups are read too, so the library sees the failure and reports it.
        if (count == 2 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP))) rc = mosquitto_loop_read(mosq_, 1);
        if (rc == MOSQ_ERR_SUCCESS && mosq_ && mosquitto_want_write(mosq_)) rc = mosquitto_loop_write(mosq_, 1);
        // loop_misc keeps the keep-alive going.
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(mosq_);
        if (!eventsAcked_.empty()) {
            // Acknowledged deliveries are recorded after the loop calls, in one batch.
            if (Status err = outbox_.recordAttempt(eventsAcked_, DeliveryOutcome::Sent, timestampText(nowInstant().wall)))
                logf("MQTT 事件发送记录失败: %v", *err);
            eventsAcked_.clear();
        }
        // A disconnect seen in onDisconnect takes precedence over a loop error.
        if (lost_) dropConnection(*std::exchange(lost_, std::nullopt));
        else if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN) dropConnection(reasonOf(rc));
        settle();
    }
    // Publishing "offline" and disconnecting properly keeps the broker from sending the will.
    if (mosq_ && connected_) {
        publish(Topics{settings_.topicPrefix}.status(), "offline", true);
        mosquitto_disconnect(mosq_);
        // The offline status and the disconnection are written before the client goes.
        for (int i = 0; i < 50 && mosquitto_want_write(mosq_); ++i) {
            pollfd fd{mosquitto_socket(mosq_), POLLOUT, 0};
            if (fd.fd < 0 || ::poll(&fd, 1, 20) < 0 || mosquitto_loop_write(mosq_, 1) != MOSQ_ERR_SUCCESS) break;
        }
    }
    if (mosq_) {
        mosquitto_destroy(mosq_);
        mosq_ = nullptr;
    }
    connected_ = false;
    // Saves the cursor for what was acknowledged in the last passes.
    settle();
}

int Uplink::Impl::pollTimeout() const {
    using namespace std::chrono;
    // While only the budget holds readings back, the thread polls every 5 ms so the tokens refill.
    if (blockedByBudget_) return 5;
    milliseconds wait = milliseconds(1000);
    // With the next attempt 300 ms away the wait is 301 ms; one already due gives 0.
    if (!mosq_) wait = std::min(wait, duration_cast<milliseconds>(nextAttempt_ - nowInstant().mono) + milliseconds(1));
    return static_cast<int>(std::max(wait, milliseconds(0)).count());
}

void Uplink::Impl::work(std::stop_token stop) {
    const Topics topics{settings_.topicPrefix};
    const auto config = sources_.config();
    if (fresh_) {
        fresh_ = false;
        publish(topics.status(), "online", true);
        availability_.clear();
        if (settings_.discovery) {
            // Subscribing to our own retained discovery topics brings them back through onMessage,
            // which removes those of sensors no longer configured.
            for (const std::string& filter : {settings_.discoveryPrefix + "/status", discoveryFilter(settings_)})
                mosquitto_subscribe(mosq_, nullptr, filter.c_str(), qos);
            rediscover_ = true;
        }
        eventsPending_ = true;
    }
    // Compares the configuration pointer: a new configuration object from the sources republishes
    // everything.
    if (settings_.discovery && (rediscover_ || config != discoveredFor_)) publishDiscovery(config);
    const MonoTime now = nowInstant().mono;
    // After a connection availability_ is empty, so it goes out at once; later it is checked every
    // second.
    if (availability_.empty() || now - availabilityAt_ >= availabilityEvery) {
        availabilityAt_ = now;
        publishAvailability(*config);
    }
    if (eventsPosted_ != eventsSeen_) eventsPending_ = true;
    // A new batch of events is read only when every event of the last one was acknowledged.
    if (eventsPending_ && eventMids_.empty()) publishEvents();
    fillFromDatabase(stop);
    publishReadings();
}

void Uplink::Impl::publishAvailability(const Config& config) {
    const Topics topics{settings_.topicPrefix};
    for (const auto& [key, name] : sensorsOf(config)) {
        const std::optional<bool> online = sources_.online(key);
        if (!online) continue;
        auto it = availability_.find(key);
        if (it != availability_.end() && it->second == *online) continue;
        // Recorded only on success, so a failed publish is tried again a second later.
        if (publish(topics.availability(key), *online ? "online" : "offline", true)) availability_[key] = *online;
    }
}

void Uplink::Impl::publishDiscovery(const std::shared_ptr<const Config>& config) {
    rediscover_ = false;
    discoveredFor_ = config;
    std::set<std::string> now;
    for (const auto& [key, name] : sensorsOf(*config)) {
        now.insert(key);
        for (const Discovery& d : discoveryOf(settings_, key, name)) publish(d.topic, d.payload, true);
    }
    // Sensors discovered before and now gone get empty retained payloads, removing their entities.
    for (const std::string& key : discovered_)
        if (!now.contains(key))
            for (const Discovery& d : discoveryOf(settings_, key, ""))
                publish(d.topic, "", true);
    discovered_ = std::move(now);
}

void Uplink::Impl::publishEvents() {
    // Set before the read, so an event posted during it triggers another pass.
    eventsSeen_ = eventsPosted_;
    auto deliveries = outbox_.waiting(channel, eventsPerPass);
    if (!deliveries) {
        logf("MQTT 读取待发送事件失败: %v", deliveries.error());
        return;
    }
    // A full batch means more may be waiting.
    eventsPending_ = deliveries->size() == eventsPerPass;
    const std::string topic = Topics{settings_.topicPrefix}.events();
    for (const Delivery& d : *deliveries) {
        int mid = 0;
        if (!publish(topic, eventPayload(d.event), false, &mid)) {
            eventsPending_ = true;
            return;
        }
        eventMids_[mid] = d.id;
    }
}

void Uplink::Impl::fillFromDatabase(std::stop_token stop) {
    // At most eight reads per pass, so one pass cannot hold the thread for long.
    for (int pass = 0; pass < 8 && !stop.stop_requested(); ++pass) {
        std::optional<std::pair<long long, size_t>> wanted;
        {
            std::lock_guard lock(mutex_);
            wanted = queue_.wanted();
        }
        if (!wanted) return;
        auto rows = readings_.storedAfter(wanted->first, wanted->second);
        if (!rows) {
            logf("MQTT 读取积压读数失败: %v", rows.error());
            return;
        }
        const bool complete = rows->size() < wanted->second;
        ForwardQueue::Mode before, after;
        {
            std::lock_guard lock(mutex_);
            before = queue_.mode();
            queue_.stored(*rows, complete);
            after = queue_.mode();
        }
        if (before == ForwardQueue::Mode::Backlog && after == ForwardQueue::Mode::Joining) {
            // The readings waiting for a commit are the last ones the database lacks.
            readings_.commit();
            continue;
        }
        // Read to the end after the commit: the queue decides between Live and Backlog.
        if (after == ForwardQueue::Mode::Joining && complete) {
            const auto oldestWaiting = readings_.oldestWaitingSeq();
            std::lock_guard lock(mutex_);
            queue_.join(oldestWaiting);
            return;
        }
        if (complete) return;
    }
}

void Uplink::Impl::publishReadings() {
    const MonoTime now = nowInstant().mono;
    const double rate = settings_.backlogPerSecond;
    // With backlogPerSecond 2000, tokens cap at 201, and 50 ms adds 100.
    tokens_ = std::min(rate / 10 + 1, tokens_ + std::chrono::duration<double>(now - tokensAt_).count() * rate);
    tokensAt_ = now;
    const Topics topics{settings_.topicPrefix};
    std::vector<ForwardItem> items;
    size_t budget = static_cast<size_t>(tokens_);
    {
        std::lock_guard lock(mutex_);
        // room is what maxInFlight still allows.
        const size_t room = options_.maxInFlight > queue_.inFlight() ? options_.maxInFlight - queue_.inFlight() : 0;
        const size_t before = budget;
        items = queue_.take(room, budget);
        // take lowered budget by the backlog items it took; the tokens lose as many.
        tokens_ -= static_cast<double>(before - budget);
        // Blocked means the budget is spent while room is left and readings beyond those in flight
        // still wait.
        blockedByBudget_ = budget == 0 && room > items.size() && queue_.waiting() > static_cast<long long>(queue_.inFlight());
    }
    for (const ForwardItem& item : items) {
        int mid = 0;
        const std::string topic = item.live ? topics.state(item.sensorKey) : topics.backlog(item.sensorKey);
        if (!publish(topic, readingPayload(item.temperature, item.humidity, item.timestamp), false, &mid)) {
            // The loop drops the connection; what was taken goes again after connectionLost.
            lost_ = "publish failed";
            return;
        }
        if (!item.live) ++backlogSent_;
        std::lock_guard lock(mutex_);
        queue_.sent(item, mid);
    }
}

void Uplink::Impl::settle() {
    std::optional<long long> cursor;
    bool caughtUp = false;
    {
        std::lock_guard lock(mutex_);
        cursor = queue_.advance();
        // Asked only after backlog went out, so the catch-up is logged once.
        if (backlogSent_ > 0) caughtUp = queue_.caughtUp();
    }
    // Stored outside the lock, so the follower is not held by the database write.
    if (cursor) readings_.setUplinkCursor(*cursor);
    if (caughtUp) {
        logf("MQTT 已补发积压读数 %d 条，恢复实时发送", backlogSent_);
        backlogSent_ = 0;
    }
}

}  // namespace sensor
