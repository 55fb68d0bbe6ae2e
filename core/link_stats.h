// How the link to each gateway is faring: counts of requests and of how they
// ended, kept in memory for the web pages. Written by the pollers, read by the
// HTTP threads; guards itself.
#pragma once

#include "core/clock.h"
#include "core/error.h"

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>

namespace sensor {

struct LinkError {
    std::string Text;
    WallTime At;
};

struct LinkStats {
    uint64_t Requests = 0;
    uint64_t Answers = 0;  // correct readings
    uint64_t Timeouts = 0;
    uint64_t CrcFailures = 0;
    uint64_t Exceptions = 0;
    uint64_t WrongAddresses = 0;
    uint64_t OtherFailures = 0;
    uint64_t ConnectFailures = 0;
    std::optional<LinkError> LastError;  // the failure as logged, without the gateway's name
};

class LinkStatsBook {
public:
    // Counts one request answered correctly.
    void answered(const std::string& gateway);
    // Counts one failed request by the kind of its error: time-outs (no byte before
    // the read deadline), CRC failures, exception answers and wrong addresses each
    // have a counter, every other failure (sending, a short or malformed answer, the
    // end of the stream or a broken link) counts as other. text becomes the last error.
    void failed(const std::string& gateway, ErrorKind kind, const std::string& text);
    // Counts a connection that could not be opened; its text becomes the last error.
    void connectFailed(const std::string& gateway, const std::string& errorText);
    // Empty until the gateway's first request or failed connection.
    std::optional<LinkStats> of(const std::string& gateway) const;
    // The stats of every gateway that has any, copied at one moment.
    std::map<std::string, LinkStats> all() const;

private:
    mutable std::shared_mutex mutex_;
    std::map<std::string, LinkStats> stats_;
};

}  // namespace sensor
