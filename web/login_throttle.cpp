/*
 * Keeps one record per client address in a map under one mutex: failed counts failures and sets
 * the pause, pauseLeft reads it, and succeeded drops the record. Old records are pruned on each
 * failure, and the episode callback runs only after the lock is released.
 */
#include "web/login_throttle.h"

#include <algorithm>

namespace sensor {

LoginThrottle::LoginThrottle(ThrottlePolicy policy,
                             std::function<void(const std::string&, const std::string&)> onEpisode)
    : policy_(policy), onEpisode_(std::move(onEpisode)) {}

std::chrono::seconds LoginThrottle::pauseLeft(const std::string& address) {
    const MonoTime now = nowInstant().mono;
    std::lock_guard lock(mutex_);
    auto it = records_.find(address);
    // No record, or a pause already over, both mean the address may try now.
    if (it == records_.end() || now >= it->second.pausedUntil) return std::chrono::seconds(0);
    // Rounded up, so that a client that waits this long may try.
    return std::chrono::ceil<std::chrono::seconds>(it->second.pausedUntil - now);
}

void LoginThrottle::failed(const std::string& address, const std::string& user) {
    const MonoTime now = nowInstant().mono;
    bool announce = false;
    {
        std::lock_guard lock(mutex_);
        forgetOld(now);
        Record& r = records_[address];
        ++r.failures;
        r.lastFailure = now;
        // Example with the defaults: the fifth failure pauses 1 s, the sixth 2 s, the seventh 4 s,
        // and from the fifteenth (1 s × 2^10 = 1024 s) the pause is capped at 900 s.
        if (r.failures >= policy_.freeFailures) {
            // Doubling from the first pause; the shift stops before it could overflow.
            const unsigned doublings = std::min(r.failures - policy_.freeFailures, 30u);
            const auto pause = std::min<std::chrono::seconds>(policy_.firstPause * (1LL << doublings),
                                                              policy_.longestPause);
            r.pausedUntil = now + pause;
            // announce is true only for the first pause of an episode; the flag stays set until
            // the record is erased.
            announce = !r.episode;
            r.episode = true;
        }
    }
    // Called outside the lock, so the callback may call the throttle again without deadlocking on
    // the mutex.
    if (announce && onEpisode_) onEpisode_(address, user);
}

void LoginThrottle::succeeded(const std::string& address) {
    std::lock_guard lock(mutex_);
    records_.erase(address);
}

void LoginThrottle::forgetOld(MonoTime now) {
    std::erase_if(records_, [&](const auto& entry) {
        // A record goes only when its last failure is older than memory and its pause is over, so
        // this pass never forgets an address that is still paused.
        return now - entry.second.lastFailure >= policy_.memory && now >= entry.second.pausedUntil;
    });
    // At the cap, the record whose last failure is oldest is dropped, even if it is still paused,
    // to make room for the record that failed may add.
    if (records_.size() < policy_.maxAddresses) return;
    auto oldest = std::min_element(records_.begin(), records_.end(), [](const auto& a, const auto& b) {
        return a.second.lastFailure < b.second.lastFailure;
    });
    records_.erase(oldest);
}

}  // namespace sensor
