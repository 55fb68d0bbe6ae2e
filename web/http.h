// One HTTP request and its answer as the routes see them, apart from the server
// library that carries them.
#pragma once

#include "core/error.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sensor {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// What a login may do, each role all that the one before it may: read; also
// acknowledge and silence alarms; also change settings and accounts.
enum class Role { Viewer, Operator, Admin };

// Who sent a request, as the authentication found.
struct Login {
    std::string user;
    Role role = Role::Viewer;
};

struct HttpRequest {
    std::string method;
    std::string target;   // as sent: the path and the query
    std::string path;     // the target's path with %XX escapes decoded
    std::string version;  // "HTTP/1.1"
    HeaderFields headers;  // in the order sent, values as sent
    std::string body;
    std::string remoteAddr;  // "127.0.0.1" also for IPv4 clients of the dual-stack socket
    bool onWorker = false;   // runs on one of the server's workers, so it may wait
    std::optional<Login> login;  // set by the authentication

    // The first value of the header, whatever the letter case of its name; "" when absent.
    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
    // Every value of a list-valued header in the order sent, joined with ", " as one
    // line of it would read; "" when absent.
    std::string headerList(std::string_view name) const;
};

// The next piece of a body made while it is sent: some bytes, the empty text at the
// end, or an error, which breaks the answer off so that the client sees it cut short.
using BodyProducer = std::function<Result<std::string>()>;

struct HttpResponse {
    int status = 200;
    HeaderFields headers;
    std::string body;
    // When set, the body is this producer's pieces instead, sent chunked as they come,
    // so that a large answer needs no more memory than one piece. Each call runs on one
    // of the server's workers, so it may wait (on the database) without holding up
    // any other connection.
    BodyProducer stream;

    // Replaces every value of the header with this one.
    void setHeader(std::string_view name, std::string value);
    void removeHeader(std::string_view name);
    // The first value of the header, whatever the letter case of its name; "" when absent.
    std::string header(std::string_view name) const;
    void setContent(std::string content, std::string contentType);
};

// Header names compare without regard to letter case.
bool sameHeaderName(std::string_view a, std::string_view b);

}  // namespace sensor
