// Delivery of one composed message over an SMTP connection of its own (libcurl).
#pragma once

#include "core/config.h"
#include "core/error.h"

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

namespace sensor {

// Transport settings that config.json does not carry.
struct MailOptions {
    std::string caFile{};  // trusted roots in PEM; empty: the system's
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
    // Bound on the whole exchange, so a stalled server cannot hold the mails behind
    // it for ever.
    std::chrono::milliseconds exchangeTimeout{std::chrono::seconds(60)};
};

// Port 465 starts with TLS, any other port upgrades with STARTTLS when offered; a
// password goes in the clear only to localhost, 127.0.0.1 or ::1. The error carries
// the server's last reply when the server refused a step. A stop request breaks the
// exchange off within about a second.
Status smtpSend(const EmailConfig& email, const MailOptions& options, const std::string& sender,
                const std::vector<std::string>& recipients, const std::string& message,
                std::stop_token stop = {});

}  // namespace sensor
