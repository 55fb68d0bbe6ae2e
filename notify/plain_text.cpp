/*
 * Cuts and cleans user-supplied text so that it stays valid UTF-8 and cannot break a message's
 * lines or markup.
 */
#include "notify/plain_text.h"

#include "core/format.h"

namespace sensor {

namespace {

constexpr std::string_view ellipsis = "…";

}  // namespace

std::string_view utf8Prefix(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    size_t end = maxBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string fitted(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    // Reserves the three bytes of the ellipsis, so the result stays within maxBytes.
    return std::string(utf8Prefix(text, maxBytes - ellipsis.size())) + std::string(ellipsis);
}

std::string cleanText(std::string_view text, bool markdown) {
    constexpr std::string_view markup = "\\`*_[]<>#~|";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t n = utf8SequenceLength(text, i);
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            n = 1;
        } else if (n > 1) {
            out.append(text.substr(i, n));
        } else if (c < 0x20 || c == 0x7F) {
            out += ' ';
        } else if (markdown && markup.find(static_cast<char>(c)) != std::string_view::npos) {
            // For '*' (0x2A) the code is 0xFF0A, written below as the three bytes EF BC 8A.
            unsigned code = c + 0xFEE0;  // U+FF01 to U+FF5E mirror ASCII 0x21 to 0x7E
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(c);
        }
        i += n;
    }
    return out;
}

}  // namespace sensor
