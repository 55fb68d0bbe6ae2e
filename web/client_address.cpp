#include "web/client_address.h"

#include <algorithm>
#include <string_view>

namespace sensor {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string clientAddress(const HttpRequest& req, const Config& config) {
    if (!config.Web.TrustedProxies) return req.remoteAddr;
    const auto& proxies = *config.Web.TrustedProxies;
    auto trusted = [&](std::string_view a) { return std::find(proxies.begin(), proxies.end(), a) != proxies.end(); };
    if (!trusted(req.remoteAddr)) return req.remoteAddr;
    const std::string forwarded = req.headerList("X-Forwarded-For");
    std::string_view rest = forwarded;
    while (!rest.empty()) {
        const size_t comma = rest.rfind(',');
        const std::string_view hop = trim(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
        if (!hop.empty() && !trusted(hop)) return std::string(hop);
    }
    return req.remoteAddr;
}

}  // namespace sensor
