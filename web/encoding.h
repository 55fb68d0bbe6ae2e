// Content coding of answers: gzip through zlib, and what a request's
// Accept-Encoding allows.
#pragma once

#include "core/error.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace sensor {

// Bodies below this size go as they are: gzip's header and trailer and the time
// to make them are not worth the bytes saved.
inline constexpr size_t gzipMinBytes = 1024;

// data as one gzip member (RFC 1952), at zlib's level 6.
Result<std::string> gzip(std::string_view data);

// Whether an Accept-Encoding field value (every line of the field joined with
// commas) takes gzip: by a gzip or x-gzip entry whose q is above 0, or, when
// neither is listed, by a "*" entry whose q is. Entries with a malformed q count
// as absent. An absent or empty field takes identity alone, so a client that asks
// for nothing gets the plain bytes.
bool acceptsGzip(std::string_view acceptEncoding);

// Whether a body of this Content-Type is text that gzip shrinks: text/*, JSON,
// JavaScript and SVG.
bool compressible(std::string_view contentType);

}  // namespace sensor
