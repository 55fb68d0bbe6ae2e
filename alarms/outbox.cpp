/*
 * The mail queue shared by the posting threads and the single mail thread, all under one mutex and
 * condition variable. post appends unless the outbox is closed or full. run pops the front and
 * sends it with the lock released; the store callback it passes records the row's mail as sent.
 * drain waits until the queue is empty and nothing is in flight, and close drops whatever is
 * waiting.
 */
#include "alarms/outbox.h"

#include "core/log.h"

namespace sensor {

Outbox::Outbox(Mailer& mailer, Store& store, size_t capacity) : mailer_(mailer), store_(store), capacity_(capacity) {}

void Outbox::post(Mail mail, AlarmRowRef row) {
    std::unique_lock lock(mutex_);
    if (closed_) {
        lock.unlock();
        logf("程序正在退出，丢弃邮件: %s", mail.subject);
        return;
    }
    if (queue_.size() >= capacity_) {
        lock.unlock();
        logf("邮件队列已满（%d 封待发），丢弃邮件: %s", capacity_, mail.subject);
        return;
    }
    queue_.push_back(Item{std::move(mail), std::move(row)});
    changed_.notify_all();
}

void Outbox::drain() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return queue_.empty() && !sending_; });
}

void Outbox::close() {
    std::unique_lock lock(mutex_);
    if (closed_) return;
    closed_ = true;
    const size_t dropped = queue_.size();
    queue_.clear();
    changed_.notify_all();
    lock.unlock();
    if (dropped > 0) logf("程序退出，%d 封待发邮件未发送", dropped);
}

void Outbox::run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!changed_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
        Item item = std::move(queue_.front());
        queue_.pop_front();
        // sending_ keeps drain waiting while the popped mail has left the queue but is not yet
        // done.
        sending_ = true;
        lock.unlock();
        mailer_.send(item.mail, [&] { store_.markMailSent(item.row); }, stop);
        lock.lock();
        sending_ = false;
        changed_.notify_all();
    }
}

}  // namespace sensor
