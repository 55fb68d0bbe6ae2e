/*
 * Keeps per-gateway link counters in one map behind a reader-writer lock. The writers (answered,
 * failed and connectFailed) take the lock exclusively and create a gateway's entry on first touch.
 * The readers (of and all) take it shared and return copies, so no caller holds a reference into
 * the map. A failed request counts in Requests and in the one counter its kind selects, while a
 * failed connection counts only in ConnectFailures. As a result, Requests always equals Answers
 * plus the five request-failure counters.
 */
#include "core/link_stats.h"

#include <mutex>

namespace sensor {

namespace {

// Any kind not listed here, such as OutOfMemory or Parse, lands in OtherFailures.
uint64_t& counterOf(LinkStats& s, ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Timeout: return s.Timeouts;
        case ErrorKind::Crc: return s.CrcFailures;
        case ErrorKind::Exception: return s.Exceptions;
        case ErrorKind::WrongAddress: return s.WrongAddresses;
        default: return s.OtherFailures;
    }
}

}  // namespace

// The clock is read before locking: the lock is shared by the pollers of every gateway.
void LinkStatsBook::failed(const std::string& gateway, ErrorKind kind, const std::string& text) {
    LinkError failure{text, nowInstant().wall};
    std::unique_lock lock(mutex_);
    // operator[] creates a zeroed LinkStats for a gateway not yet seen, which is what makes of()
    // non-empty from its first event.
    LinkStats& s = stats_[gateway];
    ++s.Requests;
    ++counterOf(s, kind);
    s.LastError = std::move(failure);
}

void LinkStatsBook::answered(const std::string& gateway) {
    std::unique_lock lock(mutex_);
    LinkStats& s = stats_[gateway];
    ++s.Requests;
    ++s.Answers;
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
