/*
 * Counts each client by its connection's peer address alone.
 */
#include "web/client_address.h"

namespace sensor {

std::string clientAddress(const HttpRequest& req) { return req.remoteAddr; }

}  // namespace sensor
