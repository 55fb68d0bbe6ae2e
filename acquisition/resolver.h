// Host-name lookups with a deadline, for the TCP links of one poller. getaddrinfo
// has no time limit of its own, so names are looked up on a thread of the
// resolver's, and the caller stops waiting at the deadline; a lookup that outlives
// its deadline finishes on that thread, and the next one waits behind it. The thread
// starts at the first host name (addresses need none) and is joined when the
// resolver goes, after the lookup under way ends. One thread at a time calls resolve.
#pragma once

#include "acquisition/modbus.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <string>
#include <thread>

namespace sensor {

using AddressList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

class Resolver {
public:
    Resolver() = default;
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

    // The TCP addresses of host (a name or an address) and port; the error
    // "lookup <host>: ..." of kind Timeout when the deadline passes first.
    Result<AddressList> resolve(const std::string& host, const std::string& service, Deadline deadline);

private:
    struct Lookup {
        std::string host, service;
        bool done = false;
        int rc = 0;
        int err = 0;
        addrinfo* found = nullptr;
        ~Lookup() {
            if (found) ::freeaddrinfo(found);
        }
    };
    void serve(std::stop_token stop);

    std::mutex mutex_;
    std::condition_variable_any changed_;
    // The lookup asked for and not yet done; shared with its caller, which may give
    // up waiting before it is.
    std::shared_ptr<Lookup> pending_;
    std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace sensor
