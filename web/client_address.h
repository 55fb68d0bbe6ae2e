// The address of the client that sent a request, as far as the server can trust it.
#pragma once

#include "core/config.h"
#include "web/http.h"

#include <string>

namespace sensor {

// The peer's address; when the peer is one of web.trusted_proxies, the address
// that X-Forwarded-For gives for the client: the last one in it that is not a
// trusted proxy itself, since a client may send the header with any addresses in
// front, and each proxy appends the address it took the request from.
std::string clientAddress(const HttpRequest& req, const Config& config);

}  // namespace sensor
