/*
 * Implements a small printf-like formatter. formatArgs walks the format string once, copies plain
 * characters and parses each placeholder into a zero flag, a width, a precision and a verb. It
 * then hands the next argument to appendArg, which chooses the rendering by the argument's type
 * first and by the verb second. A mismatch or a missing argument is written into the output as a
 * "%!" marker instead of failing. Alongside are the text helpers that log lines and messages
 * share: control-character escaping, UTF-8 checks and counting, and elapsed-time text.
 */
#include "core/format.h"

#include <charconv>
#include <cstdio>

namespace sensor {

namespace {

struct Placeholder {
    bool zeroPad = false;
    int width = 0;
    int precision = -1;
    char verb = 0;
};

void pad(std::string& out, std::string_view text, const Placeholder& s) {
    // Padding is added on the left only and counted in bytes; text at or beyond width is never
    // cut. For example, width 5 with zeroPad turns "42" into "00042".
    for (int i = static_cast<int>(text.size()); i < s.width; ++i) out += s.zeroPad ? '0' : ' ';
    out += text;
}

std::string shortestDouble(double d) {
    char buf[64];
    // Without a precision, to_chars gives the shortest text that reads back to the same double, so
    // 0.1 prints as "0.1".
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, r.ptr);
}

void appendArg(std::string& out, const Placeholder& s, const FormatArg& arg, TextArgs mode) {
    char buf[64];
    auto shown = [mode](std::string_view text) {
        return mode == TextArgs::Printable ? printable(text) : std::string(text);
    };
    // A text argument ignores the verb, so %s, %d and %v all print it unchanged.
    if (auto* text = std::get_if<std::string_view>(&arg)) {
        pad(out, shown(*text), s);
    } else if (auto* list = std::get_if<const std::vector<std::string>*>(&arg)) {
        std::string joined = "[";
        for (size_t i = 0; i < (*list)->size(); ++i) {
            if (i) joined += ' ';
            joined += shown((**list)[i]);
        }
        joined += ']';
        pad(out, joined, s);
    } else if (auto* d = std::get_if<double>(&arg)) {
        if (s.verb == 'f') {
            std::snprintf(buf, sizeof buf, "%.*f", s.precision < 0 ? 6 : s.precision, *d);
            pad(out, buf, s);
        } else if (s.verb == 'd' || s.verb == 'X') {
            // A double under %d or %X is marked rather than converted: 2.5 with %d gives
            // "%!d(float64=2.5)".
            pad(out, "%!" + std::string(1, s.verb) + "(float64=" + shortestDouble(*d) + ")", s);
        } else {
            pad(out, shortestDouble(*d), s);
        }
    } else {
        bool isSigned = std::holds_alternative<long long>(arg);
        long long sv = isSigned ? std::get<long long>(arg) : 0;
        unsigned long long uv = isSigned ? 0 : std::get<unsigned long long>(arg);
        if (s.verb == 'X') {
            // A negative value under %X prints a minus sign and the magnitude, so -255 gives
            // "-FF". Computing 0ULL - sv yields the magnitude even for LLONG_MIN.
            if (isSigned) std::snprintf(buf, sizeof buf, "%s%llX", sv < 0 ? "-" : "", sv < 0 ? 0ULL - sv : sv);
            else std::snprintf(buf, sizeof buf, "%llX", uv);
        } else if (s.verb == 'f') {
            // An integer under %f prints as fixed decimals, 6 places by default, so 3 with %.2f
            // gives "3.00".
            std::snprintf(buf, sizeof buf, "%.*f", s.precision < 0 ? 6 : s.precision,
                          isSigned ? static_cast<double>(sv) : static_cast<double>(uv));
        } else if (isSigned) {
            std::snprintf(buf, sizeof buf, "%lld", sv);
        } else {
            std::snprintf(buf, sizeof buf, "%llu", uv);
        }
        pad(out, buf, s);
    }
}

}  // namespace

std::string formatArgs(std::string_view fmt, std::initializer_list<FormatArg> args, TextArgs text) {
    std::string out;
    out.reserve(fmt.size() + 32);
    auto next = args.begin();
    for (size_t i = 0; i < fmt.size(); ++i) {
        char c = fmt[i];
        if (c != '%') {
            out += c;
            continue;
        }
        // Only a leading 0 flag, a width and a precision are understood. For example, "%02X" with
        // 10 gives zeroPad, width 2, verb X and the output "0A".
        Placeholder s;
        size_t j = i + 1;
        if (j < fmt.size() && fmt[j] == '0') {
            s.zeroPad = true;
            ++j;
        }
        while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') s.width = s.width * 10 + (fmt[j++] - '0');
        if (j < fmt.size() && fmt[j] == '.') {
            s.precision = 0;
            ++j;
            while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') s.precision = s.precision * 10 + (fmt[j++] - '0');
        }
        // A format that ends in '%', or in flags with no verb after them, writes a marker and
        // stops, because nothing is left to read.
        if (j >= fmt.size()) {
            out += "%!(NOVERB)";
            break;
        }
        s.verb = fmt[j];
        i = j;
        // A %% uses up no argument.
        if (s.verb == '%') {
            out += '%';
            continue;
        }
        // A placeholder with no argument left prints, for example, "%!d(MISSING)". Arguments left
        // over after the last placeholder are ignored.
        if (next == args.end()) {
            out += "%!";
            out += s.verb;
            out += "(MISSING)";
            continue;
        }
        appendArg(out, s, *next++, text);
    }
    return out;
}

std::string printable(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        // Bytes from 0x80 upward pass through, so UTF-8 text is kept as it is; a newline, for
        // example, becomes \x0A.
        if (c < 0x20 || c == 0x7f) {
            static constexpr char hex[] = "0123456789ABCDEF";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

size_t utf8SequenceLength(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    size_t n;
    // lo and hi bound the second byte only. They are narrowed for the lead bytes that would
    // otherwise allow overlong forms (E0, F0), UTF-16 surrogates (ED) or code points above
    // U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        // Continuation bytes 80 to BF, and C0, C1 and F5 to FF, never start a sequence.
        return 0;
    }
    // A sequence cut off by the end of s counts as invalid.
    if (i + n > s.size()) return 0;
    if (b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (size_t k = 2; k < n; ++k)
        if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
    return n;
}

std::string elapsedText(std::chrono::nanoseconds elapsed) {
    using namespace std::chrono;
    // Adding 500 ms before truncating rounds to the nearest second, halves up: 89.5 s becomes 90 s
    // and prints as "1m30s". A negative elapsed time shows as "0s".
    long long secs = elapsed.count() < 0 ? 0 : duration_cast<seconds>(elapsed + milliseconds(500)).count();
    long long h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
    // Once a larger unit is shown, the smaller ones always follow, so 3600 s prints as "1h0m0s".
    if (h > 0) return format("%dh%dm%ds", h, m, s);
    if (m > 0) return format("%dm%ds", m, s);
    return format("%ds", s);
}

size_t utf8Characters(std::string_view s) {
    size_t n = 0;
    // Every byte that is not a continuation byte (10xxxxxx) counts as one character, so each
    // invalid byte also counts as one.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

}  // namespace sensor
