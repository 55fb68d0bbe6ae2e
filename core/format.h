// printf-style formatting with type-checked arguments, and the small text forms
// that the log, the mails and the chat messages share.
// Placeholders: %s text, %d decimal integer, %.2f fixed decimals, %02X hex byte,
// %v default form (text, number, error message, or a list of texts as "[a b]"), %% percent.
#pragma once

#include "core/error.h"

#include <chrono>
#include <concepts>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sensor {

using FormatArg = std::variant<std::string_view, long long, unsigned long long, double,
                               const std::vector<std::string>*>;

// How formatArgs writes the text of its arguments (texts, error messages, list items).
enum class TextArgs {
    AsGiven,
    Printable,  // through printable(), for log lines
};

std::string formatArgs(std::string_view fmt, std::initializer_list<FormatArg> args,
                       TextArgs text = TextArgs::AsGiven);

inline FormatArg toFormatArg(std::string_view s) { return s; }
inline FormatArg toFormatArg(const char* s) { return std::string_view(s); }
inline FormatArg toFormatArg(const std::string& s) { return std::string_view(s); }
inline FormatArg toFormatArg(const Error& e) { return std::string_view(e.message); }
inline FormatArg toFormatArg(const std::vector<std::string>& list) { return &list; }
inline FormatArg toFormatArg(double d) { return d; }
inline FormatArg toFormatArg(bool b) { return static_cast<long long>(b); }
template <std::signed_integral T>
FormatArg toFormatArg(T v) { return static_cast<long long>(v); }
template <std::unsigned_integral T>
FormatArg toFormatArg(T v) { return static_cast<unsigned long long>(v); }

template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
    return formatArgs(fmt, {toFormatArg(args)...});
}

// s with every control character (below 0x20, and 0x7F) written as \xHH, so that
// text from outside (a name from config.json, a request target) cannot end a log
// line and start a forged one. Other bytes, UTF-8 included, stay as they are.
std::string printable(std::string_view s);

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t utf8SequenceLength(std::string_view s, size_t i);
// Characters, not bytes, of UTF-8 text: a Chinese text may be as long as a Latin one.
size_t utf8Characters(std::string_view s);

// An elapsed time rounded to the nearest second (halves up): 45s, 5m0s, 26h3m9s.
std::string elapsedText(std::chrono::nanoseconds elapsed);

}  // namespace sensor
