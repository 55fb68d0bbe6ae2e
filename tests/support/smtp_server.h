// The test SMTP server (smtp_server.py on aiosmtpd) as a child process, and the
// self-signed certificates it presents.
#pragma once

#include "support/harness.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

struct Certificate {
    std::string certFile;  // also the CA file that trusts it
    std::string keyFile;
};

// A self-signed certificate for DNS:localhost and the given IP addresses, made by
// openssl in dir.
Certificate makeCertificate(const TempDir& dir, const std::vector<std::string>& ips);

struct SmtpServerOptions {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: any free port
    std::string tls = "none";  // none, starttls or implicit
    const Certificate* certificate = nullptr;
    std::string auth{};  // mechanisms offered, space separated; empty: no AUTH
    std::string user = "alarm";
    std::string password = "s3cret";
    std::string reject{};  // recipient answered with 550
    bool refuseStartTls = false;
    bool stallData = false;
    bool tabSeparatedAuth = false;
    bool garbledCram = false;
};

// Started by the constructor, which waits until it listens; killed at destruction.
struct SmtpServer {
    SmtpServer(const TempDir& dir, const SmtpServerOptions& options);
    // The events recorded so far (ehlo, auth, mail, rcpt, data, ...), optionally of one kind.
    std::vector<nlohmann::json> events(const std::string& kind = "") const;

    int port = 0;
    std::string record;
    std::unique_ptr<Process> process;
};
