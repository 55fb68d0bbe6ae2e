#include "core/link_stats.h"

#include <mutex>

namespace sensor {

namespace {

uint64_t& counterOf(LinkStats& s, ReadFault fault) {
    switch (fault) {
        case ReadFault::None: return s.Answers;
        case ReadFault::Timeout: return s.Timeouts;
        case ReadFault::Crc: return s.CrcFailures;
        case ReadFault::Exception: return s.Exceptions;
        case ReadFault::WrongAddress: return s.WrongAddresses;
        case ReadFault::Other: break;
    }
    return s.OtherFailures;
}

}  // namespace

// The clock is read before locking: the lock is shared by the pollers of every gateway.
void LinkStatsBook::record(const std::string& gateway, ReadFault fault, const std::string& errorText) {
    std::optional<LinkError> failure;
    if (fault != ReadFault::None) failure = LinkError{errorText, nowInstant().wall};
    std::unique_lock lock(mutex_);
    LinkStats& s = stats_[gateway];
    ++s.Requests;
    ++counterOf(s, fault);
    if (failure) s.LastError = std::move(failure);
}

void LinkStatsBook::connectFailed(const std::string& gateway, const std::string& errorText) {
    LinkError failure{errorText, nowInstant().wall};
    std::unique_lock lock(mutex_);
    LinkStats& s = stats_[gateway];
    ++s.ConnectFailures;
    s.LastError = std::move(failure);
}

std::optional<LinkStats> LinkStatsBook::of(const std::string& gateway) const {
    std::shared_lock lock(mutex_);
    if (auto it = stats_.find(gateway); it != stats_.end()) return it->second;
    return std::nullopt;
}

std::map<std::string, LinkStats> LinkStatsBook::all() const {
    std::shared_lock lock(mutex_);
    return stats_;
}

}  // namespace sensor
