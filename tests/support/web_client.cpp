/*
 * Speaks HTTP/1.1 over one loopback socket per request. request builds the bytes, and sendRaw
 * sends them and reads until the server closes. sendRaw then splits head from body and decodes a
 * chunked body with dechunk. SensorServer writes a configuration for a free port, optionally
 * prepares data.db, starts the sensor program in its directory and waits for its startup line and
 * port. get and put send the stored Basic credentials.
 */
#include "support/web_client.h"

#include "store/schema.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdexcept>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace sensor;

namespace {

// A connection whose reads give up after 30 s, so a hanging server fails the test.
int connectWithReadLimit(int port) {
    int fd = connectLoopback(port);
    if (fd < 0) throw std::runtime_error("connect to port " + std::to_string(port) + ": " + strerror(errno));
    timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

}  // namespace

// Skips the status line by starting after the first CRLF, then scans the header lines. For head
// "HTTP/1.1 200 OK\r\nContent-Type: text/html" and name "content-type" it returns "text/html",
// with leading spaces removed.
std::string HttpReply::header(const std::string& name) const {
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
        size_t end = head.find("\r\n", pos + 2);
        std::string line = head.substr(pos + 2, end == std::string::npos ? std::string::npos : end - pos - 2);
        size_t colon = line.find(':');
        if (colon != std::string::npos && strcasecmp(line.substr(0, colon).c_str(), name.c_str()) == 0) {
            size_t v = line.find_first_not_of(' ', colon + 1);
            return v == std::string::npos ? "" : line.substr(v);
        }
        pos = end;
    }
    return "";
}

bool HttpReply::hasHeader(const std::string& name) const {
    std::string lower = "\r\n" + name + ":";
    std::string h = head;
    // Matches only a name at the start of a line after the status line, in any letter case.
    return strcasestr(h.c_str(), lower.c_str()) != nullptr;
}

HttpReply sendRaw(int port, const std::string& bytes) {
    int fd = connectWithReadLimit(port);
    size_t off = 0;
    while (off < bytes.size()) {
        // Loops because send may take only part of the bytes; MSG_NOSIGNAL turns a closed peer
        // into an error instead of SIGPIPE.
        ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    std::string in;
    char buf[8192];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) in.append(buf, static_cast<size_t>(n));
    // Reading to the end of the stream works because request always asks for Connection: close;
    // the read timeout also ends the loop.
    close(fd);

    HttpReply r;
    size_t split = in.find("\r\n\r\n");
    r.head = in.substr(0, split);
    r.body = split == std::string::npos ? "" : in.substr(split + 4);
    // The code starts at offset 9 of the status line, so "HTTP/1.1 404 Not Found" gives 404; a
    // head of 12 characters or fewer leaves status 0.
    if (r.head.size() > 12) r.status = std::atoi(r.head.c_str() + 9);
    if (strcasecmp(r.header("Transfer-Encoding").c_str(), "chunked") == 0) {
        auto data = dechunk(r.body);
        // When decoding fails, complete turns false and the raw body stays.
        r.complete = data.has_value();
        if (data) r.body = *data;
    }
    return r;
}

// For "3\r\nabc\r\n0\r\n\r\n" it reads size 3, takes "abc", then reads size 0 followed by the
// final CRLF and returns "abc".
std::optional<std::string> dechunk(const std::string& body) {
    std::string data;
    size_t pos = 0;
    for (;;) {
        size_t lineEnd = body.find("\r\n", pos);
        if (lineEnd == std::string::npos) return std::nullopt;
        char* end = nullptr;
        const unsigned long size = std::strtoul(body.c_str() + pos, &end, 16);
        if (end == body.c_str() + pos) return std::nullopt;
        pos = lineEnd + 2;
        // The last chunk, then the trailer fields (none here) and an empty line.
        if (size == 0) return body.compare(pos, 2, "\r\n") == 0 ? std::optional(data) : std::nullopt;
        // A chunk's data must be followed by CRLF within the body; otherwise the body is cut
        // short.
        if (pos + size + 2 > body.size() || body.compare(pos + size, 2, "\r\n") != 0) return std::nullopt;
        data.append(body, pos, size);
        pos += size + 2;
    }
}

HttpReply request(int port, const std::string& method, const std::string& target, const HeaderList& headers,
                  const std::optional<std::string>& body) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& [name, value] : headers) req += name + ": " + value + "\r\n";
    if (body) req += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    req += "\r\n";
    if (body) req += *body;
    return sendRaw(port, req);
}

std::string base64(const std::string& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
        // Each 3-byte group gives four characters, with '=' for bytes past the end, so "Ma"
        // becomes "TWE=".
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += i + 1 < bytes.size() ? alphabet[v >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[v & 63] : '=';
    }
    return out;
}

std::string basicAuth(const std::string& user, const std::string& password) {
    return "Basic " + base64(user + ":" + password);
}

SensorServer::SensorServer(const std::string& configTemplate, const std::string& dbSetupSql)
    : SensorServer(
          [configTemplate](int port) {
              std::string text = configTemplate;
              // Only the first "PORT" is replaced: "port: PORT" with port 8123 becomes "port:
              // 8123".
              size_t at = text.find("PORT");
              if (at != std::string::npos) text.replace(at, 4, std::to_string(port));
              return text;
          },
          dbSetupSql) {}

SensorServer::SensorServer(const std::function<std::string(int port)>& makeConfig, const std::string& dbSetupSql)
    : port(freePort()), auth(basicAuth("admin", "secret")) {
    dir.write("config.json", makeConfig(port));
    // The schema tables and index are created before the setup SQL so that it can use them; with
    // empty setup SQL no database is made here.
    if (!dbSetupSql.empty()) {
        runSql(dir.file("data.db"), std::string(createSensorDataSQL) + createIndexSQL + createAlarmLogSQL);
        runSql(dir.file("data.db"), dbSetupSql);
    }
    process = std::make_unique<Process>(sensorBinary, std::vector<std::string>{}, dir.path);
    // Requires both the startup line and an accepting port; a failure is recorded, not thrown, so
    // the object still exists.
    if (!process->waitFor("Web 服务启动在") || !waitForPort(port))
        ADD_FAILURE() << "sensor did not start\n" << process->err();
}

HttpReply SensorServer::get(const std::string& target) const {
    return request(port, "GET", target, {{"Authorization", auth}});
}

HttpReply SensorServer::put(const std::string& target, const std::string& body) const {
    return request(port, "PUT", target, {{"Authorization", auth}, {"Content-Type", "application/json"}}, body);
}

std::string sourceFile(const std::string& relativePath) { return readFile(std::string(SOURCE_DIR) + "/" + relativePath); }
