/*
 * Makes self-signed certificates with openssl and runs the test SMTP server script. The script
 * prints its port and records each event as a JSON line, which events reads back and filters.
 */
#include "support/smtp_server.h"

#include <gtest/gtest.h>

#include <sstream>

Certificate makeCertificate(const TempDir& dir, const std::vector<std::string>& ips) {
    // Numbers the file names across calls so that several certificates in one directory do not
    // overwrite each other.
    static int counter = 0;
    std::string name = "cert-" + std::to_string(counter++);
    std::string san = "subjectAltName=DNS:localhost";
    for (auto& ip : ips) san += ",IP:" + ip;
    Certificate c{dir.file(name + ".pem"), dir.file(name + "-key.pem")};
    Process openssl("/usr/bin/openssl",
                    {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days",
                     "2", "-subj", "/CN=localhost", "-addext", san, "-keyout", c.keyFile, "-out", c.certFile},
                    dir.path);
    // The certificate paths are returned even when openssl fails; the failure is only recorded.
    EXPECT_EQ(openssl.waitExit(), 0) << openssl.err();
    return c;
}

SmtpServer::SmtpServer(const TempDir& dir, const SmtpServerOptions& o) {
    static int counter = 0;
    record = dir.file("smtp-" + std::to_string(counter++) + ".jsonl");
    std::vector<std::string> args = {SUPPORT_DIR "/smtp_server.py", "--record", record, "--host", o.host,
                                     "--port", std::to_string(o.port), "--tls", o.tls, "--auth", o.auth,
                                     "--user", o.user, "--password", o.password, "--reject", o.reject};
    if (o.certificate) args.insert(args.end(), {"--cert", o.certificate->certFile, "--key", o.certificate->keyFile});
    if (o.refuseStartTls) args.push_back("--refuse-starttls");
    if (o.stallData) args.push_back("--stall-data");
    if (o.tabSeparatedAuth) args.push_back("--tab-separated-auth");
    if (o.garbledCram) args.push_back("--garbled-cram");
    process = std::make_unique<Process>("/usr/bin/python3", args, dir.path);
    // On failure port stays 0 and the constructor returns without throwing.
    if (!process->waitFor("READY ")) {
        ADD_FAILURE() << "SMTP server did not start: " << process->err();
        return;
    }
    std::string out = process->out();
    // Reads the number after the first "READY ", skipping its six characters.
    port = std::stoi(out.substr(out.find("READY ") + 6));
}

std::vector<nlohmann::json> SmtpServer::events(const std::string& kind) const {
    std::vector<nlohmann::json> out;
    std::istringstream lines(readFile(record));
    for (std::string line; std::getline(lines, line);) {
        auto event = nlohmann::json::parse(line);
        // An empty kind keeps every event.
        if (kind.empty() || event["event"] == kind) out.push_back(std::move(event));
    }
    return out;
}
