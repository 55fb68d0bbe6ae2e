// What the libcurl clients (mail, chat robots, webhooks) share: the library's
// set-up and the bounds of one exchange.
#pragma once

#include "core/error.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace sensor {

// curl_global_init, once per process, before the first easy handle: it is not
// thread-safe, and the senders start their handles from threads of their own.
void initCurl();

using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
// A new easy handle, already set up; empty when out of memory.
EasyHandle newEasyHandle();

using StringList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
// The items as a curl list (headers, recipients); the error when out of memory.
Result<StringList> stringList(const std::vector<std::string>& items);

// A transfer that curl_easy_perform ended with rc: the error buffer's text, else
// curl's for rc. Kind Timeout for curl's own time limit, Connection when no
// connection could be made or it broke (name lookup, connect, TLS handshake or
// peer verification, send, receive, an empty answer), OutOfMemory, else Other.
Error curlError(CURLcode rc, const char* errbuf);

// Bounds one exchange from the progress callback, which curl calls about once a
// second in every phase: no TCP connection within connect, the whole exchange
// beyond exchange, or a stop request (the end of the process) end it. curl's own
// connect limit would not do for mail, where it runs on through the greeting, EHLO,
// STARTTLS and login, nor its total limit, which the wait for the final reply to
// DATA ignores (that wait has a limit of its own, 120 s); so the callback enforces
// both, and stopping needs it anyway.
class TransferLimits {
public:
    TransferLimits(std::chrono::milliseconds connect, std::chrono::milliseconds exchange, std::stop_token stop);
    TransferLimits(const TransferLimits&) = delete;
    TransferLimits& operator=(const TransferLimits&) = delete;

    // Installs the callback and curl's own limit on the whole exchange. The limits
    // must outlive the transfer.
    void attach(CURL* curl);
    // Why the callback ended the exchange (kind Timeout for a bound, Other for a
    // stop request); empty while it runs or when something else ended it.
    const Status& exceeded() const { return exceeded_; }

private:
    static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

    CURL* curl_ = nullptr;
    std::chrono::steady_clock::time_point start_;
    std::chrono::milliseconds connect_;
    std::chrono::milliseconds exchange_;
    std::stop_token stop_;
    Status exceeded_;
};

}  // namespace sensor
