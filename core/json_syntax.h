// What is wrong with a JSON text at its first syntax error, worked out from the text
// itself: the parser (nlohmann's) says only that and where it stopped, and its own
// message quotes the text, which may hold passwords.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sensor {

struct SyntaxError {
    // The bytes read up to the error, the failing one included, and one more when
    // the end of the text was read: nlohmann's error position.
    size_t end = 0;
    // What is wrong, e.g. "unexpected '}'; expected string literal" or
    // "invalid string: ill-formed UTF-8 byte"; never a piece of the text.
    std::string problem;
    bool endOfInput = false;  // the text ended (or a NUL byte came) where more was needed
};

// The first syntax error of the first JSON value in text, read by the rules of
// nlohmann's lexer and parser (a BOM allowed, no comments, nothing read after the
// value); end 0 when the value is whole.
SyntaxError firstSyntaxError(std::string_view text);

}  // namespace sensor
