// The few threads that run the handlers which may wait (on the database, on a file
// write) and make the pieces of streamed bodies, so that the event threads never do.
// post() may be called from any thread; finish() and the destructor from the owner's
// thread, the destructor once no other thread posts any more.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace sensor {

class Workers {
public:
    explicit Workers(unsigned count);
    ~Workers();  // finish(), then joins the threads
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // Queues a job; false once finish() has begun.
    bool post(std::function<void()> job);
    // Refuses further jobs and waits until every queued one has run.
    void finish();

private:
    void work();

    std::mutex mutex_;  // everything below but threads_
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> jobs_;
    unsigned running_ = 0;
    bool finishing_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace sensor
