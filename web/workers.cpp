/*
 * A fixed pool of threads that all run work() on one shared queue. post() appends under the mutex
 * and wakes one thread. finish() sets finishing_ and waits on idle_ until the queue is empty and
 * no job is running. Threads leave only when finishing_ is set and the queue is empty, so jobs
 * queued before finish() still run.
 */
#include "web/workers.h"

namespace sensor {

Workers::Workers(unsigned count) {
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
}

Workers::~Workers() {
    finish();
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

bool Workers::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (finishing_) return false;
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
}

void Workers::finish() {
    std::unique_lock lock(mutex_);
    finishing_ = true;
    wake_.notify_all();
    idle_.wait(lock, [this] { return jobs_.empty() && running_ == 0; });
}

void Workers::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return finishing_ || !jobs_.empty(); });
        // The queue is empty here only when finishing_ is set.
        if (jobs_.empty()) return;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        ++running_;
        // The lock is released while the job runs, so post() and the other workers are not held up
        // and a job may post another job.
        lock.unlock();
        job();
        lock.lock();
        --running_;
        idle_.notify_all();
    }
}

}  // namespace sensor
