#include "notify/smtp.h"

#include "core/curl_transfer.h"
#include "core/format.h"

#include <memory>

namespace sensor {

namespace {

constexpr unsigned mechCramMd5 = 1, mechPlain = 2, mechLogin = 4;

bool isLocalHost(const std::string& host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

// Follows the server's replies as curl reads them. curl's error texts lack the
// server's words, and curl with opportunistic STARTTLS would go on in the clear after
// a refused upgrade or send a password unencrypted; the watch notes the reply that
// ended an exchange and stops curl at those two points.
struct ReplyWatch {
    enum class Stage { Greeting, Ehlo, StartTls, Session };

    std::string host;
    bool tls = false;  // the connection is encrypted at this point
    bool login = false;
    bool authenticated = false;
    Stage stage = Stage::Greeting;
    std::string partial;             // an unfinished line
    std::vector<std::string> lines;  // the lines of the reply being read
    std::string errorReply;          // the latest refusal, kept past the QUIT reply
    bool offersStartTls = false;
    bool offersAuth = false;
    unsigned mechs = 0;
    std::string stop;  // why the exchange was stopped here; empty while it runs

    void onLine(const std::string& line) {
        lines.push_back(line);
        if (line.size() > 3 && line[3] == '-') return;
        int code = 0;
        for (size_t i = 0; i < 3 && i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
            code = code * 10 + (line[i] - '0');
        std::string reply;
        for (auto& l : lines) reply += (reply.empty() ? "" : " ") + l;
        if (code >= 400) errorReply = reply;
        else if (code != 221) errorReply.clear();
        onReply(code);
        lines.clear();
    }

    void onReply(int code) {
        switch (stage) {
        case Stage::Greeting:
            stage = Stage::Ehlo;
            break;
        case Stage::Ehlo:
            // A refused EHLO is followed by HELO, whose reply offers no extensions.
            if (code / 100 != 2) break;
            readExtensions();
            if (!tls && offersStartTls) {
                stage = Stage::StartTls;
                break;
            }
            stage = Stage::Session;
            // curl prefers CRAM-MD5, which never reveals the password.
            if (login && !tls && !isLocalHost(host) && offersAuth && !(mechs & mechCramMd5) &&
                (mechs & (mechPlain | mechLogin)))
                stop = format("refusing to send the password unencrypted to %s", host);
            break;
        case Stage::StartTls:
            if (code != 220) {
                stop = "STARTTLS refused: " + errorReply;
                break;
            }
            tls = true;
            stage = Stage::Ehlo;
            break;
        case Stage::Session:
            // In the clear to another host only CRAM-MD5 may run; when it is refused or
            // cancelled, curl would go on to PLAIN or LOGIN, so the exchange ends here.
            if (code == 235) authenticated = true;
            if (login && !tls && !isLocalHost(host) && !authenticated && code >= 400)
                stop = "login refused: " + errorReply;
            break;
        }
    }

    // The same reading of the EHLO reply as curl's, so both agree on what follows.
    void readExtensions() {
        offersStartTls = offersAuth = false;
        mechs = 0;
        for (auto& l : lines) {
            if (l.size() < 4) continue;
            std::string_view ext = std::string_view(l).substr(4);
            if (ext.starts_with("STARTTLS")) offersStartTls = true;
            if (!ext.starts_with("AUTH ")) continue;
            offersAuth = true;
            ext.remove_prefix(5);
            // curl separates the mechanisms by any white space, tabs included.
            while (!ext.empty()) {
                size_t end = ext.find_first_of(" \t");
                std::string_view word = ext.substr(0, end);
                if (word == "CRAM-MD5") mechs |= mechCramMd5;
                if (word == "PLAIN") mechs |= mechPlain;
                if (word == "LOGIN") mechs |= mechLogin;
                ext.remove_prefix(end == std::string_view::npos ? ext.size() : end + 1);
            }
        }
    }
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto& w = *static_cast<ReplyWatch*>(user);
    size_t len = size * count;
    w.partial.append(data, len);
    for (size_t nl; (nl = w.partial.find('\n')) != std::string::npos;) {
        std::string line = w.partial.substr(0, nl);
        w.partial.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        w.onLine(line);
    }
    return w.stop.empty() ? len : 0;
}

struct Upload {
    const std::string& data;
    size_t pos = 0;
};

size_t onRead(char* buf, size_t size, size_t count, void* user) {
    auto& u = *static_cast<Upload*>(user);
    size_t n = std::min(size * count, u.data.size() - u.pos);
    u.data.copy(buf, n, u.pos);
    u.pos += n;
    return n;
}

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// smtp[s]://host:port/localhost; curl greets with the path as the EHLO name.
Result<UrlHandle> serverUrl(const EmailConfig& email) {
    UrlHandle url(curl_url(), curl_url_cleanup);
    if (!url) return Error{"out of memory", ErrorKind::OutOfMemory};
    std::string host = email.SMTPHost;
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    std::string port = std::to_string(email.SMTPPort);
    if (curl_url_set(url.get(), CURLUPART_SCHEME, email.SMTPPort == 465 ? "smtps" : "smtp", 0) ||
        curl_url_set(url.get(), CURLUPART_PATH, "/localhost", 0))
        return Error{"out of memory", ErrorKind::OutOfMemory};
    if (curl_url_set(url.get(), CURLUPART_HOST, host.c_str(), 0))
        return Error{format("invalid mail server host %s", email.SMTPHost)};
    if (email.SMTPPort < 1 || email.SMTPPort > 65535 || curl_url_set(url.get(), CURLUPART_PORT, port.c_str(), 0))
        return Error{format("invalid mail server port %d", email.SMTPPort)};
    return url;
}

}  // namespace

Status smtpSend(const EmailConfig& email, const MailOptions& options, const std::string& sender,
                const std::vector<std::string>& recipients, const std::string& message, std::stop_token stop) {
    auto url = serverUrl(email);
    if (!url) return url.error();
    std::vector<std::string> bracketed;
    for (auto& r : recipients) bracketed.push_back("<" + r + ">");
    auto rcpt = stringList(bracketed);
    if (!rcpt) return rcpt.error();
    ReplyWatch watch;
    watch.host = email.SMTPHost;
    watch.tls = email.SMTPPort == 465;
    watch.login = !email.Username.empty();
    Upload upload{message};
    char errbuf[CURL_ERROR_SIZE] = "";
    std::string from = "<" + sender + ">";
    TransferLimits limits(options.connectTimeout, options.exchangeTimeout, stop);

    // Declared after everything it points to, so it is cleaned up first.
    EasyHandle curl = newEasyHandle();
    if (!curl) return Error{"out of memory", ErrorKind::OutOfMemory};
    CURL* c = curl.get();
    limits.attach(c);
    curl_easy_setopt(c, CURLOPT_CURLU, url->get());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
    if (!options.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.caFile.c_str());
    if (watch.login) {
        curl_easy_setopt(c, CURLOPT_USERNAME, email.Username.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, email.Password.c_str());
        curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=CRAM-MD5;AUTH=PLAIN;AUTH=LOGIN");
    }
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt->get());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &watch);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &upload);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));

    CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_OK) return {};
    if (!watch.stop.empty()) return Error{watch.stop};
    if (limits.exceeded()) return *limits.exceeded();
    Error err = curlError(rc, errbuf);
    if (!watch.errorReply.empty()) err.message += " (" + watch.errorReply + ")";
    return err;
}

}  // namespace sensor
