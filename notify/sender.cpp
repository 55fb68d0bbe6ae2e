/*
 * Queues notification events for every channel that takes them and delivers them from one
 * background loop. post fills in the gateway and sensor name from the configuration, stores the
 * event in the outbox under each taking channel's name, and wakes run. run calls sendDue, which
 * lets sendOne send what waits on each channel that its ChannelPace allows, then sleeps until the
 * earliest next chance, a new post or a minute. mutex_ guards states_, posted_ and each state's
 * pace and counts.
 */
#include "notify/sender.h"

#include "core/format.h"
#include "core/log.h"
#include "notify/channel_protocol.h"
#include "notify/channel_texts.h"

#include <algorithm>

namespace sensor {

namespace {

// What one message carried and how it went.
struct Outcome {
    // How many of the fetched deliveries, counted from the front, the message covered; a mail
    // always carries one.
    size_t carried = 1;
    Status error;
};

constexpr std::chrono::minutes window{1};

}  // namespace

// Zero while a failure backoff runs. An unlimited channel then gets SIZE_MAX, and a robot gets
// what remains of robotPerMinute over the last minute: a limit of 20 with 18 attempts in the
// window leaves 2.
size_t ChannelPace::allowance(MonoTime now) {
    if (now < retryAt_) return 0;
    if (!limited_) return SIZE_MAX;
    while (!lastMinute_.empty() && now - lastMinute_.front() >= window) lastMinute_.pop_front();
    return options_->robotPerMinute > lastMinute_.size() ? options_->robotPerMinute - lastMinute_.size() : 0;
}

MonoTime ChannelPace::nextChance(MonoTime now) {
    MonoTime next = std::max(now, retryAt_);
    // A slot frees when the attempt robotPerMinute places from the end turns a minute old: with a
    // limit of 20 and 22 recorded attempts, that is entry 2 plus one minute.
    if (limited_ && lastMinute_.size() >= options_->robotPerMinute)
        next = std::max(next, lastMinute_[lastMinute_.size() - options_->robotPerMinute] + window);
    return next;
}

void ChannelPace::attempted(MonoTime now, bool ok) {
    // Failed attempts enter the window too, so they count against the per-minute limit.
    if (limited_) lastMinute_.push_back(now);
    if (ok) {
        failures_ = 0;
        retryAt_ = {};
        return;
    }
    // Doubling, capped, from firstRetry: 10 s, 20 s, 40 s ... 10 min.
    auto wait = options_->firstRetry;
    // The first failure waits firstRetry itself; doubling stops once wait reaches longestRetry, so
    // a long run of failures cannot grow it without bound.
    for (int i = 0; i < failures_ && wait < options_->longestRetry; ++i) wait *= 2;
    ++failures_;
    retryAt_ = now + std::min(wait, options_->longestRetry);
}

Sender::Sender(Outbox& outbox, AlarmLog& alarmLog, std::function<std::shared_ptr<const Config>()> config,
               Mailer& mailer, SenderOptions options)
    : outbox_(outbox), alarmLog_(alarmLog), config_(std::move(config)), mailer_(mailer), options_(std::move(options)) {}

void Sender::addOutsideChannel(std::string name, std::function<bool(EventKind kind)> takes) {
    outsideChannels_.emplace_back(std::move(name), std::move(takes));
}

std::vector<Sender::Channel> Sender::channels(const Config& c) const {
    std::vector<Channel> list;
    if (!c.Email.SMTPHost.empty()) list.push_back({mailChannel, mailChannel, {}});
    if (c.Notify)
        for (const NotifyChannel& n : *c.Notify) list.push_back({channelName(n), n.Type, n});
    return list;
}

// Creates a channel's state on first sight, already pending so it gets checked; the caller holds
// mutex_. Name and type are rewritten on each call, since the configuration may change them.
Sender::ChannelState& Sender::stateOf(const Channel& channel) {
    auto it = states_.find(channel.name);
    if (it == states_.end()) {
        const bool robot = channel.type != mailChannel && channel.type != "webhook";
        it = states_.emplace(channel.name, ChannelState{ChannelPace(options_, robot), true, {}}).first;
    }
    it->second.counts.name = channel.name;
    it->second.counts.type = channel.type;
    return it->second;
}

void Sender::post(NotifyEvent event, const AlarmRowRef& row) {
    const auto config = config_();
    for (const ModbusServer& gateway : config->ModbusServers)
        for (const SensorConfig& sensor : gateway.Sensors)
            if (!event.sensorKey.empty() && generateSensorKey(gateway, sensor.SlaveID) == event.sensorKey) {
                event.gateway = gatewayLabel(gateway);
                if (event.sensorName.empty()) event.sensorName = sensor.Name;
            }
    std::vector<std::string> names;
    if (config->Email.SMTPHost.empty()) {
        // As before there were other channels: an alarm whose mail has nowhere to go says so.
        if (event.kind == EventKind::Alarm) logLine("邮件配置为空，跳过发送");
    } else if (takesEvent(config->Email.Events, event.kind, kindInfo(event.kind).mailedByDefault)) {
        names.push_back(mailChannel);
    }
    if (config->Notify)
        for (const NotifyChannel& n : *config->Notify)
            if (takesEvent(n.Events, event.kind, kindInfo(event.kind).sentByDefault)) names.push_back(channelName(n));
    for (const auto& [name, takes] : outsideChannels_)
        if (takes(event.kind)) names.push_back(name);
    outbox_.queueEvent(event, row, names);
    std::lock_guard lock(mutex_);
    ++posted_;
    // Only channels already known are marked here; new ones start pending in stateOf.
    for (auto& [name, state] : states_) state.pending = true;
    changed_.notify_all();
}

std::vector<ChannelCounts> Sender::counts() const {
    const auto config = config_();
    std::lock_guard lock(mutex_);
    std::vector<ChannelCounts> list;
    for (const Channel& channel : channels(*config)) {
        auto it = states_.find(channel.name);
        list.push_back(it != states_.end() ? it->second.counts : ChannelCounts{channel.name, channel.type});
    }
    return list;
}

void Sender::refreshWaiting() {
    auto waiting = outbox_.waitingPerChannel();
    if (!waiting) return;
    std::lock_guard lock(mutex_);
    for (auto& [name, state] : states_) state.counts.waiting = 0;
    for (const auto& [name, count] : *waiting)
        if (auto it = states_.find(name); it != states_.end()) it->second.counts.waiting = count;
}

MonoTime Sender::sendDue(std::stop_token stop) {
    // Repeats whole passes, reading the configuration anew each time, for as long as any channel
    // tried a send; next collects the earliest moment a pending but paced channel may go again.
    for (;;) {
        const auto config = config_();
        bool tried = false;
        MonoTime next = MonoTime::max();
        for (const Channel& channel : channels(*config)) {
            if (stop.stop_requested()) return next;
            ChannelState* state;
            bool ready;
            {
                std::lock_guard lock(mutex_);
                state = &stateOf(channel);
                const MonoTime now = nowInstant().mono;
                ready = state->pending && state->pace.allowance(now) > 0;
                if (state->pending && !ready) next = std::min(next, state->pace.nextChance(now));
            }
            // sendOne returns true after any attempt, failed or not, and false when nothing
            // waited, which also clears pending.
            if (ready && sendOne(channel, *state, stop)) tried = true;
        }
        if (!tried) return next;
        refreshWaiting();
    }
}

void Sender::run(std::stop_token stop) {
    refreshWaiting();
    while (!stop.stop_requested()) {
        uint64_t covering;
        {
            std::lock_guard lock(mutex_);
            // posted_ is read before sending, so a post that arrives during sendDue makes the wait
            // predicate true at once.
            covering = posted_;
        }
        const MonoTime next = sendDue(stop);
        std::unique_lock lock(mutex_);
        // The pace is read from the program's clock; real time paces the wait.
        auto wait = std::chrono::nanoseconds(std::chrono::minutes(1));
        if (next != MonoTime::max()) wait = std::min(wait, next - nowInstant().mono);
        // The wait lasts until the earliest next chance, at most a minute and at least 10 ms, and
        // ends early on a stop or a new post.
        changed_.wait_for(lock, stop, std::max(wait, std::chrono::nanoseconds(std::chrono::milliseconds(10))),
                          [&] { return posted_ != covering; });
    }
}

bool Sender::sendOne(const Channel& channel, ChannelState& state, std::stop_token stop) {
    size_t allowance;
    {
        std::lock_guard lock(mutex_);
        allowance = state.pace.allowance(nowInstant().mono);
    }
    // A robot may merge whatever waits into digests; the others send one at a time.
    const bool merges = allowance != SIZE_MAX;
    auto waiting = outbox_.waiting(channel.name, merges ? 200 : 1);
    if (!waiting) {
        logf("[通知] %s 读取待发通知失败: %v", channel.name, waiting.error());
        std::lock_guard lock(mutex_);
        state.pace.attempted(nowInstant().mono, false);
        return true;
    }
    if (waiting->empty()) {
        std::lock_guard lock(mutex_);
        state.pending = false;
        return false;
    }
    const Outcome outcome = [&] {
        if (channel.type == mailChannel) {
            const Delivery& d = waiting->front();
            const Mail mail = eventMail(d.event);
            auto accepted = [&] {
                if (d.event.kind == EventKind::Alarm && d.event.alarmId)
                    alarmLog_.markMailSent(std::make_shared<std::optional<long long>>(*d.event.alarmId));
            };
            return Outcome{1, mailer_.send(mail, accepted, stop)};
        }
        std::vector<NotifyEvent> events;
        for (const Delivery& d : *waiting) {
            events.push_back(d.event);
            // When every waiting delivery fits the allowance, each goes alone and only the first
            // is sent now; otherwise all are handed over to be merged, so an allowance of 3 with 5
            // waiting sends one digest.
            if (waiting->size() <= allowance) break;  // no need to merge
        }
        const ChannelRequest request = channelRequest(channel.robot, events, nowInstant().wall);
        auto answer = sensor::post(request.post, options_.post, stop);
        Status err = answer ? checkAnswer(channel.robot, answer->status, answer->body) : Status(answer.error());
        return Outcome{request.carried, err};
    }();
    // A send broken off by the stop stays waiting, as if never tried.
    if (outcome.error && stop.stop_requested()) return true;

    const Instant now = nowInstant();
    const std::string nowText = timestampText(now.wall);
    std::vector<long long> ids, givenUp;
    // Only the first carried deliveries are recorded; the rest stay waiting for a later pass.
    for (size_t i = 0; i < outcome.carried && i < waiting->size(); ++i) {
        const Delivery& d = (*waiting)[i];
        const auto created = parseTimestamp(d.created);
        // A failed delivery older than giveUpAfter is given up; one whose created time does not
        // parse is never given up.
        const bool tooOld = outcome.error && created && now.wall - *created >= options_.giveUpAfter;
        (tooOld ? givenUp : ids).push_back(d.id);
    }
    const std::string error = outcome.error ? outcome.error->message : "";
    Status recorded = outbox_.recordAttempt(ids, outcome.error ? DeliveryOutcome::Failed : DeliveryOutcome::Sent,
                                           nowText, error);
    // Given-up deliveries are recorded only after the first record succeeded, since an empty
    // Status means success.
    if (!recorded && !givenUp.empty())
        recorded = outbox_.recordAttempt(givenUp, DeliveryOutcome::GivenUp, nowText, error);
    if (recorded) logf("[通知] %s 发送结果无法记录: %v", channel.name, *recorded);
    // Mailer::send logs mail outcomes itself, so only other channels log here, with the URL
    // redacted.
    if (channel.type != mailChannel) {
        if (!outcome.error)
            logf("[通知] %s 已发送%s", channel.name,
                 outcome.carried > 1 ? format("（汇总 %d 条）", outcome.carried) : ": " + eventTitle(waiting->front().event));
        else
            logf("[通知] %s 发送失败（%s）: %v", channel.name, redactedUrl(channel.robot.Url), *outcome.error);
    }
    if (!givenUp.empty())
        logf("[通知] %s 已重试 %d 小时仍未送达，放弃 %d 条通知", channel.name, options_.giveUpAfter.count(),
             givenUp.size());
    std::lock_guard lock(mutex_);
    state.pace.attempted(now.mono, !outcome.error);
    ++(outcome.error ? state.counts.failed : state.counts.sent);
    return true;
}

}  // namespace sensor
