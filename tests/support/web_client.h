// Test side of the web service: a plain HTTP/1.1 client on raw sockets (so tests
// see and send exact bytes), Basic credentials, and the real sensor program
// started in a temporary directory on a free port.
#pragma once

#include "support/harness.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct HttpReply {
    int status = 0;
    std::string head;  // status line and header lines
    std::string body;
    bool complete = true;  // false for a chunked body that ends before its last chunk
    // The first value of a header, compared without regard to letter case; "" when absent.
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Sends bytes as they are and reads the answer until the server closes. A chunked
// body is decoded; one that ends before its last chunk is left as it came.
HttpReply sendRaw(int port, const std::string& bytes);

// The data of a chunked body; nothing when it is malformed or ends before the last chunk.
std::optional<std::string> dechunk(const std::string& body);

// One request with "Connection: close"; Content-Length is added when there is a body.
HttpReply request(int port, const std::string& method, const std::string& target, const HeaderList& headers = {},
                  const std::optional<std::string>& body = std::nullopt);

std::string base64(const std::string& bytes);
// "Basic " and the Base64 of "user:password".
std::string basicAuth(const std::string& user, const std::string& password);

// The sensor program running in its own temporary directory, on a free port, with
// data.db created beforehand and dbSetupSql run on it when that is not empty.
struct SensorServer {
    // The configuration text has "PORT" where the web port goes.
    explicit SensorServer(const std::string& configTemplate, const std::string& dbSetupSql = "");
    explicit SensorServer(const std::function<std::string(int port)>& makeConfig, const std::string& dbSetupSql = "");
    // An authorised GET with the credentials of the running configuration.
    HttpReply get(const std::string& target) const;
    HttpReply put(const std::string& target, const std::string& body) const;

    TempDir dir;
    int port = 0;
    std::string auth;  // Authorization value for admin / secret
    std::unique_ptr<Process> process;
};

// A file of the source tree, such as "static/login.html".
std::string sourceFile(const std::string& relativePath);
