// The one sender of notifications: events are written to the store's outbox when
// decided (post) and sent from there, one channel at a time in turn, so that a
// dead robot holds up no other channel. A channel whose send fails waits with a
// growing back-off before its next try; a delivery still failing 24 hours after
// its event is given up (logged). A robot gets at most 20 messages in any minute:
// when more wait than it may still take, they go as one digest. What waits
// survives a restart; only the message in flight at a crash can go twice.
//
// Threads: run is the sender thread (App::sender_), and sendDue is called by it
// alone; post is called by the pollers (through the alarm engine), the web workers
// and the start-up, and only queues and wakes; counts is read by /metrics. No lock
// is held across the store or a send.
#pragma once

#include "core/clock.h"
#include "core/config.h"
#include "core/notify_event.h"
#include "notify/http_post.h"
#include "notify/mail.h"
#include "store/alarm_log.h"
#include "store/outbox.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace sensor {

struct SenderOptions {
    std::chrono::milliseconds firstRetry{std::chrono::seconds(10)};  // doubled at each failure in a row
    std::chrono::milliseconds longestRetry{std::chrono::minutes(10)};
    std::chrono::hours giveUpAfter{24};
    size_t robotPerMinute = 20;  // the robots' own limit
    PostOptions post{};
};

// When a channel may send next: its back-off after failures and, for a robot, the
// messages of the last minute. Pure: every time is given.
class ChannelPace {
public:
    explicit ChannelPace(const SenderOptions& options, bool limited) : options_(&options), limited_(limited) {}
    // How many messages the channel may send now (0: wait until nextChance).
    size_t allowance(MonoTime now);
    // The earliest time allowance may be above 0 again.
    MonoTime nextChance(MonoTime now);
    // A message went (or was tried: a robot may have taken a request whose answer was lost).
    void attempted(MonoTime now, bool ok);

private:
    const SenderOptions* options_;
    bool limited_;
    int failures_ = 0;
    MonoTime retryAt_{};
    std::deque<MonoTime> lastMinute_;
};

class Sender {
public:
    // config gives the configuration in force: its channels and sensors; alarmLog
    // takes the mail_sent mark of an alarm whose mail the server accepted.
    Sender(Outbox& outbox, AlarmLog& alarmLog, std::function<std::shared_ptr<const Config>()> config, Mailer& mailer,
           SenderOptions options = {});

    // Records the event, with a delivery for each channel that takes its kind, and
    // wakes the sender. The sensor's gateway and name are filled in from the
    // configuration; row is the event's alarm row (nullptr: none).
    void post(NotifyEvent event, const AlarmRowRef& row);
    // A channel that another thread sends (the MQTT uplink): deliveries of the kinds
    // it takes are stored with the others, and this sender leaves them to it. Call
    // before the threads start.
    void addOutsideChannel(std::string name, std::function<bool(EventKind kind)> takes);
    // The sender thread, until stop is requested (which breaks off a send under way):
    // sendDue at the start, at each post, and when a channel's wait is over.
    void run(std::stop_token stop);
    // Sends what each channel may send now, until none has more that it may send
    // yet; every delivery posted before the call has then been tried, unless its
    // channel waits out a back-off or its robot's limit. Returns when the first
    // channel that waits may send again (MonoTime::max(): none waits).
    MonoTime sendDue(std::stop_token stop);
    // The counts of every configured channel.
    std::vector<ChannelCounts> counts() const;

    // The name under which mail deliveries are stored.
    static constexpr const char* mailChannel = "email";
    // A robot's or webhook's name in the database, the log and /metrics: its name, else its type.
    static std::string channelName(const NotifyChannel& n) { return n.Name.empty() ? n.Type : n.Name; }

private:
    struct Channel {
        std::string name;
        std::string type;  // "email" or a NotifyChannel's type
        NotifyChannel robot;
    };
    struct ChannelState {
        ChannelPace pace;
        bool pending = true;  // may have deliveries waiting
        ChannelCounts counts;
    };
    std::vector<Channel> channels(const Config& c) const;
    // One try of the channel's oldest waiting deliveries; false when nothing was tried.
    bool sendOne(const Channel& channel, ChannelState& state, std::stop_token stop);
    ChannelState& stateOf(const Channel& channel);  // with mutex_ held
    void refreshWaiting();

    Outbox& outbox_;
    AlarmLog& alarmLog_;
    std::function<std::shared_ptr<const Config>()> config_;
    Mailer& mailer_;
    SenderOptions options_;
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::map<std::string, ChannelState> states_;
    uint64_t posted_ = 0;  // posts so far
    std::vector<std::pair<std::string, std::function<bool(EventKind)>>> outsideChannels_;
};

}  // namespace sensor
