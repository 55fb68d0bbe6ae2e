// The alarm mails waiting for the mail server. The mail thread (run) sends them one
// at a time in the order they were posted, so that a slow or stalled server delays
// only mail, never the pollers. Mail still waiting when the process ends is lost:
// the alarm rows keep mail_sent 0.
#pragma once

#include "alarms/mail.h"
#include "store/store.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>

namespace sensor {

class Outbox {
public:
    static constexpr size_t defaultCapacity = 100;

    Outbox(Mailer& mailer, Store& store, size_t capacity = defaultCapacity);
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    // The mail thread: sends what is posted until stop is requested, which also
    // breaks off the mail being sent (logged as a failed send).
    void run(std::stop_token stop);
    // Queues a mail; row is the alarm row whose mail_sent becomes 1 when the server
    // accepts it. A full or closed outbox drops the mail with a log line.
    void post(Mail mail, AlarmRowRef row);
    // Waits until every mail posted so far has been sent or given up.
    void drain();
    // Takes no more mail and drops what waits, with a log line; the mail being sent
    // goes on until run is stopped.
    void close();

private:
    struct Item {
        Mail mail;
        AlarmRowRef row;
    };

    Mailer& mailer_;
    Store& store_;
    const size_t capacity_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::deque<Item> queue_;
    bool sending_ = false;
    bool closed_ = false;
};

}  // namespace sensor
