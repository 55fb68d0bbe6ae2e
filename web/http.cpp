
/*
 * Header lookup for requests and answers: every search walks the fields in order and compares
 * names with sameHeaderName, so the first match in sending order wins and letter case never
 * matters. setHeader removes every field of that name before appending the new one, so a name set
 * this way has one value, and setContent sets Content-Type through it.
 */
#include "web/http.h"

#include <algorithm>
#include <strings.h>

namespace sensor {

namespace {

// Returns a pointer into fields, valid only until that vector changes; nullptr when no name
// matches.
const std::string* firstValue(const HeaderFields& fields, std::string_view name) {
    for (const auto& [n, v] : fields)
        if (sameHeaderName(n, name)) return &v;
    return nullptr;
}

}  // namespace

bool sameHeaderName(std::string_view a, std::string_view b) {
    // The lengths are compared first, so strncasecmp never reads past either view, and neither
    // view needs a terminating NUL.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string HttpRequest::header(std::string_view name) const {
    const std::string* v = firstValue(headers, name);
    return v ? *v : std::string();
}

bool HttpRequest::hasHeader(std::string_view name) const { return firstValue(headers, name) != nullptr; }

std::string HttpRequest::headerList(std::string_view name) const {
    std::string list;
    for (const auto& [n, v] : headers)
        if (sameHeaderName(n, name)) list.append(list.empty() ? "" : ", ").append(v);
    return list;
}

void HttpResponse::setHeader(std::string_view name, std::string value) {
    // Removing first replaces the header rather than adding a second value, and the new field goes
    // to the end of the list.
    removeHeader(name);
    headers.emplace_back(std::string(name), std::move(value));
}

void HttpResponse::removeHeader(std::string_view name) {
    std::erase_if(headers, [&](const auto& field) { return sameHeaderName(field.first, name); });
}

std::string HttpResponse::header(std::string_view name) const {
    const std::string* v = firstValue(headers, name);
    return v ? *v : std::string();
}

void HttpResponse::setContent(std::string content, std::string contentType) {
    body = std::move(content);
    setHeader("Content-Type", std::move(contentType));
}

}  // namespace sensor
