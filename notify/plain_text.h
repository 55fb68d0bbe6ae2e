// Texts made fit to show: valid UTF-8 within a size, kept on one line, and in
// markdown shown as written rather than taken as markup. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace sensor {

// The longest prefix of valid UTF-8 text within maxBytes: it never ends inside a character.
std::string_view utf8Prefix(std::string_view text, size_t maxBytes);

// Valid UTF-8 text within maxBytes, an ellipsis marking a cut.
std::string fitted(std::string_view text, size_t maxBytes);

// Texts that users gave (names, notes) must neither break the lines of a message nor
// turn into markup: control characters become spaces and invalid UTF-8 U+FFFD,
// which also makes the length measured here the length sent. For markdown the
// characters that open markup (emphasis, links, headings, HTML, mentions) become
// their full-width forms, which read the same; the robots know no common escape.
std::string cleanText(std::string_view text, bool markdown);

}  // namespace sensor
