/*
 * Compresses answer bodies with zlib in a single deflate call, and decides from a request's
 * Accept-Encoding value whether a gzipped answer is allowed. acceptsGzip splits the field at
 * commas and each entry at semicolons, trims spaces and tabs, and keeps separate verdicts for gzip
 * or x-gzip entries and for "*" entries, with positive judging each q parameter. compressible
 * looks only at the media type before any parameters.
 */
#include "web/encoding.h"

#define ZLIB_CONST
#include <zlib.h>

#include <climits>
#include <optional>
#include <strings.h>

namespace sensor {

Result<std::string> gzip(std::string_view data) {
    // zlib counts the input in an unsigned int.
    if (data.size() > UINT_MAX) return Error{"gzip: body too large"};
    // Zero-initialised, so zalloc, zfree and opaque are null and zlib uses its default allocator.
    z_stream z{};
    // 15 + 16: the largest window, wrapped in a gzip header and trailer.
    if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return Error{"gzip: out of memory", ErrorKind::OutOfMemory};
    // deflateBound covers the wrapper too, so one call compresses everything.
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<const Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    // total_out counts the bytes actually written, so the bound-sized buffer shrinks to the
    // compressed length.
    out.resize(z.total_out);
    // deflateEnd runs before the result is checked, so zlib's state is released on the failure
    // path as well.
    deflateEnd(&z);
    if (rc != Z_STREAM_END) return Error{"gzip: deflate failed"};
    return out;
}

namespace {

std::string_view trim(std::string_view s) {
    const size_t start = s.find_first_not_of(" \t");
    if (start == std::string_view::npos) return {};
    // Example: "  gzip \t" has start 2 and last non-blank 5, so substr(2, 4) gives "gzip"; an
    // all-blank string gives empty.
    return s.substr(start, s.find_last_not_of(" \t") - start + 1);
}

bool sameToken(std::string_view a, std::string_view b) {
    // The size check comes first, so strncasecmp compares exactly the bytes of both: "GZIP"
    // matches "gzip", but "gzipx" does not.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Whether a qvalue ("0", "0.5", "1.000") is above 0; nothing when it is malformed.
std::optional<bool> positive(std::string_view q) {
    if (q.empty() || (q[0] != '0' && q[0] != '1')) return std::nullopt;
    std::string_view decimals;
    if (q.size() > 1) {
        // At most three decimals: "0.125" (size 5) passes, while "0.1250" is malformed.
        if (q[1] != '.' || q.size() > 5) return std::nullopt;
        decimals = q.substr(2);
    }
    // After a leading 1 only zeros may follow, so "1.000" passes and "1.5" is malformed; after a
    // leading 0 any digits may follow.
    if (decimals.find_first_not_of(q[0] == '1' ? "0" : "0123456789") != std::string_view::npos) return std::nullopt;
    // Example: "0.000" has no nonzero decimal and gives false, while "0.001" gives true.
    return q[0] == '1' || decimals.find_first_not_of('0') != std::string_view::npos;
}

}  // namespace

bool acceptsGzip(std::string_view field) {
    std::optional<bool> gzipEntry, anyEntry;  // whether an entry of that kind takes it
    while (!field.empty()) {
        const size_t comma = field.find(',');
        std::string_view entry = field.substr(0, comma);
        field = comma == std::string_view::npos ? std::string_view() : field.substr(comma + 1);

        const size_t semicolon = entry.find(';');
        const std::string_view coding = trim(entry.substr(0, semicolon));
        // An entry without q takes the coding. A later q in the same entry overrides an earlier
        // one, and a malformed q sets nullopt, which keeps the entry from counting below.
        std::optional<bool> takes = true;
        std::string_view params = semicolon == std::string_view::npos ? std::string_view() : entry.substr(semicolon + 1);
        while (!params.empty()) {
            const size_t next = params.find(';');
            const std::string_view param = trim(params.substr(0, next));
            params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
            if (param.size() >= 2 && sameToken(param.substr(0, 2), "q=")) takes = positive(param.substr(2));
        }
        std::optional<bool>* kind = sameToken(coding, "gzip") || sameToken(coding, "x-gzip") ? &gzipEntry
                                    : sameToken(coding, "*")                                 ? &anyEntry
                                                                                             : nullptr;
        // Of several entries of one kind, any that takes gzip is enough.
        if (kind && takes) *kind = kind->value_or(false) || *takes;
    }
    // An explicit gzip verdict beats "*". Example: "gzip;q=0, *" gives false despite the star,
    // "*;q=0.5" alone gives true, and an empty field leaves both unset and gives false.
    return gzipEntry ? *gzipEntry : anyEntry.value_or(false);
}

bool compressible(std::string_view contentType) {
    const std::string_view media = trim(contentType.substr(0, contentType.find(';')));
    // The length test requires a subtype after "text/", so a bare "text/" is not compressible.
    if (media.size() > 5 && sameToken(media.substr(0, 5), "text/")) return true;
    for (std::string_view type : {"application/json", "application/javascript", "image/svg+xml"})
        if (sameToken(media, type)) return true;
    return false;
}

}  // namespace sensor
