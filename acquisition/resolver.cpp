/*
 * Looks up TCP addresses with a deadline. A numeric address is parsed at once on the caller's
 * thread. A host name is handed through pending_ to one worker thread, which serve runs, under
 * mutex_ and changed_. The shared Lookup outlives a caller that gave up, and its destructor frees
 * any result that nobody took.
 */
#include "acquisition/resolver.h"

#include "acquisition/fd_stream.h"

#include <utility>

namespace sensor {

namespace {

// TCP addresses of either family; flags as given.
addrinfo tcpHints(int flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    return hints;
}

}  // namespace

Result<AddressList> Resolver::resolve(const std::string& host, const std::string& service, Deadline deadline) {
    const addrinfo numeric = tcpHints(AI_NUMERICHOST);
    addrinfo* found = nullptr;
    // With AI_NUMERICHOST a name fails here at once, so only names reach the thread.
    if (::getaddrinfo(host.c_str(), service.c_str(), &numeric, &found) == 0) return AddressList(found, ::freeaddrinfo);

    const Error timedOut{"lookup " + host + ": i/o timeout", ErrorKind::Timeout};
    std::unique_lock lock(mutex_);
    // Started lazily, so a resolver that sees only addresses never starts a thread.
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    // A lookup that outlived its caller's deadline still holds the thread.
    if (!changed_.wait_until(lock, deadline, [&] { return !pending_; })) return timedOut;
    auto lookup = std::make_shared<Lookup>();
    lookup->host = host;
    lookup->service = service;
    pending_ = lookup;
    changed_.notify_all();
    // On a time-out the Lookup stays with serve; its result is freed when the last shared pointer
    // goes.
    if (!changed_.wait_until(lock, deadline, [&] { return lookup->done; })) return timedOut;
    if (lookup->rc != 0)
        return Error{"lookup " + host + ": " +
                         (lookup->rc == EAI_SYSTEM ? errnoText(lookup->err) : std::string(::gai_strerror(lookup->rc))),
                     ErrorKind::Connection};
    // The pointer is taken out so that ~Lookup does not free the list now owned by AddressList.
    return AddressList(std::exchange(lookup->found, nullptr), ::freeaddrinfo);
}

void Resolver::serve(std::stop_token stop) {
    const addrinfo hints = tcpHints(0);
    std::unique_lock lock(mutex_);
    // The stop-token wait returns false once stop is requested, ending the loop; the jthread's
    // destructor requests that stop.
    while (changed_.wait(lock, stop, [&] { return pending_ != nullptr; })) {
        std::shared_ptr<Lookup> lookup = pending_;
        lock.unlock();
        addrinfo* result = nullptr;
        const int rc = ::getaddrinfo(lookup->host.c_str(), lookup->service.c_str(), &hints, &result);
        // errno is kept at once, since it explains only an EAI_SYSTEM result.
        const int err = errno;
        lock.lock();
        lookup->rc = rc;
        lookup->err = err;
        lookup->found = result;
        lookup->done = true;
        pending_.reset();
        changed_.notify_all();
    }
}

}  // namespace sensor
