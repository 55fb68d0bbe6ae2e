// Slows down the guessing of passwords: after a few failed logins from one client
// address, each further failure shuts that address out for a time that doubles up
// to a limit. Logins from other addresses are not affected.
#pragma once

#include "core/clock.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace sensor {

struct ThrottlePolicy {
    unsigned freeFailures = 5;  // failures before the first pause
    std::chrono::seconds firstPause{1};
    std::chrono::seconds longestPause{15 * 60};
    // An address without a failure for this long starts again from nothing.
    std::chrono::seconds memory{24 * 3600};
    size_t maxAddresses = 10000;  // beyond it, the address that failed longest ago is forgotten
};

class LoginThrottle {
public:
    // onEpisode runs, outside the throttle's lock, when an address is first paused
    // after having been forgotten or having logged in: once per episode, with the
    // address and the user name of the failure that began the pause.
    explicit LoginThrottle(ThrottlePolicy policy = {},
                           std::function<void(const std::string& address, const std::string& user)> onEpisode = {});

    // How long the address must still wait before its next attempt; zero when it may try now.
    std::chrono::seconds pauseLeft(const std::string& address);
    void failed(const std::string& address, const std::string& user);
    // A login that succeeded ends the address's episode.
    void succeeded(const std::string& address);

private:
    struct Record {
        unsigned failures = 0;
        MonoTime lastFailure;
        MonoTime pausedUntil;
        bool episode = false;  // announced
    };
    void forgetOld(MonoTime now);

    const ThrottlePolicy policy_;
    const std::function<void(const std::string&, const std::string&)> onEpisode_;
    std::mutex mutex_;
    std::map<std::string, Record> records_;
};

}  // namespace sensor
