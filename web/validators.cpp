/*
 * Derives strong entity tags from the body's hash and tests them against an If-None-Match list.
 */
#include "web/validators.h"

#include <cstdio>

namespace sensor {

uint64_t bodyHash(std::string_view body) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : body) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

std::string entityTag(uint64_t hash, bool gzipped) {
    char text[32];
    // Sixteen hex digits, two quotes and "-gz" take 21 characters, well within the 32-byte buffer.
    std::snprintf(text, sizeof text, "\"%016llx%s\"", static_cast<unsigned long long>(hash), gzipped ? "-gz" : "");
    return text;
}

bool noneMatch(std::string_view field, std::string_view tag) {
    size_t at = 0;
    for (;;) {
        at = field.find_first_not_of(" \t,", at);
        if (at == std::string_view::npos) return false;
        if (field[at] == '*') return true;
        // Dropping W/ makes weak and strong forms compare on the quoted text alone.
        if (field.compare(at, 2, "W/") == 0) at += 2;
        // Any item that is not a quoted tag ends the scan: in `"a", foo, "b"` the tag "b" is never
        // reached.
        if (at >= field.size() || field[at] != '"') return false;
        const size_t close = field.find('"', at + 1);
        if (close == std::string_view::npos) return false;
        if (field.substr(at, close + 1 - at) == tag) return true;
        at = close + 1;
    }
}

}  // namespace sensor
