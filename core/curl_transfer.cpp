/*
 * Sets up libcurl once per process, hands out easy handles and curl lists owned by unique_ptr with
 * curl's own release functions, and maps the code of a failed curl_easy_perform to an Error kind.
 * TransferLimits bounds one transfer from curl's progress callback. A sender builds the limits and
 * attaches them to its handle before performing. After a failed perform, exceeded() tells whether
 * the callback ended the transfer; curl itself reports that only as CURLE_ABORTED_BY_CALLBACK.
 */
#include "core/curl_transfer.h"

#include "core/format.h"

#include <mutex>

namespace sensor {

void initCurl() {
    static std::once_flag ready;
    // call_once makes any thread that arrives during the first call wait until curl_global_init
    // has returned.
    std::call_once(ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

EasyHandle newEasyHandle() {
    initCurl();
    EasyHandle curl(curl_easy_init(), curl_easy_cleanup);
    // An empty handle is returned as it is, so the caller must check it before use.
    if (!curl) return curl;
    // Signals would interrupt other threads; every handle serves one exchange.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_FORBID_REUSE, 1L);
    return curl;
}

Result<StringList> stringList(const std::vector<std::string>& items) {
    StringList list(nullptr, curl_slist_free_all);
    for (auto& item : items) {
        // A failed append leaves the existing list intact, so the items appended so far are freed
        // by list's deleter when the error is returned.
        curl_slist* head = curl_slist_append(list.get(), item.c_str());
        if (!head) return Error{"out of memory", ErrorKind::OutOfMemory};
        // The head is the one already owned, except for the first item.
        if (!list) list.reset(head);
    }
    return list;
}

Error curlError(CURLcode rc, const char* errbuf) {
    // A first byte of zero means curl wrote no detail into the buffer, so curl's generic text for
    // rc is used instead; errbuf must point to at least one readable byte.
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
        return Error{text, ErrorKind::Timeout};
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
        return Error{text, ErrorKind::Connection};
    case CURLE_OUT_OF_MEMORY:
        return Error{text, ErrorKind::OutOfMemory};
    default:
        return Error{text};
    }
}

TransferLimits::TransferLimits(std::chrono::milliseconds connect, std::chrono::milliseconds exchange,
                               std::stop_token stop)
    : start_(std::chrono::steady_clock::now()), connect_(connect), exchange_(exchange), stop_(std::move(stop)) {}

void TransferLimits::attach(CURL* curl) {
    curl_ = curl;
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(exchange_.count()));
    // Progress callbacks are off by default; without this, onProgress would never run, and neither
    // the connect bound nor a stop request would take effect.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
}

int TransferLimits::onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& l = *static_cast<TransferLimits*>(user);
    auto spent = std::chrono::steady_clock::now() - l.start_;
    curl_off_t connected = 0;  // microseconds from the start to the TCP connection; 0 before
    // The connect bound is checked only while this is still 0. For example, with connect 5000 ms
    // and exchange 30000 ms, a transfer still unconnected at 6 s ends with Timeout, while one
    // connected at 2 s may run on to 30 s.
    curl_easy_getinfo(l.curl_, CURLINFO_CONNECT_TIME_T, &connected);
    // A stop request is tested first, so its Other error wins over a bound that passes at the same
    // moment.
    if (l.stop_.stop_requested())
        l.exceeded_ = Error{"broken off: the program is stopping"};
    else if (connected == 0 && spent >= l.connect_)
        l.exceeded_ = Error{format("no connection within %d ms", l.connect_.count()), ErrorKind::Timeout};
    else if (spent >= l.exchange_)
        l.exceeded_ = Error{format("timed out after %d ms", l.exchange_.count()), ErrorKind::Timeout};
    // A nonzero return makes curl abort the transfer. Once exceeded_ is set it is never cleared,
    // so any later call also returns 1.
    return l.exceeded_ ? 1 : 0;
}

}  // namespace sensor
