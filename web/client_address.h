// The client that a request comes from, as the limits per client count it.
#pragma once

#include "web/http.h"

#include <string>

namespace sensor {

// The address of the request's client: the peer of its connection.
std::string clientAddress(const HttpRequest& req);

}  // namespace sensor
