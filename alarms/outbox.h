// The alarm mails waiting for the mail server. A thread of its own sends them one
// at a time in the order they were posted, so that a slow or stalled server delays
// only mail, never the pollers. Mail still waiting when the process ends is lost:
// the alarm rows keep mail_sent 0.
#pragma once

#include "alarms/mail.h"
#include "store/store.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace sensor {

class Outbox {
public:
    static constexpr size_t defaultCapacity = 100;

    // Starts the sending thread.
    Outbox(Mailer& mailer, Store& store, size_t capacity = defaultCapacity);
    // As close(), then waits for the mail being sent (bounded by the mail time limits).
    ~Outbox();
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    // Queues a mail; alarmId is the alarm row whose mail_sent becomes 1 when the
    // server accepts it. A full or closed outbox drops the mail with a log line.
    void post(Mail mail, std::optional<long long> alarmId);
    // Waits until every mail posted so far has been sent or given up.
    void drain();
    // Takes no more mail and drops what waits, with a log line; the mail being sent
    // goes on.
    void close();

private:
    struct Item {
        Mail mail;
        std::optional<long long> alarmId;
    };
    void serve();

    Mailer& mailer_;
    Store& store_;
    const size_t capacity_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Item> queue_;
    bool sending_ = false;
    bool closed_ = false;
    std::thread thread_;  // last: starts once the rest is ready
};

}  // namespace sensor
