/*
 * Turns values into JSON text. appendJsonString and appendJsonNumber each write one scalar.
 * JsonWriter calls them after beforeValue has written the comma, newline and indentation that the
 * current position needs. The writer's only state is the text so far, one flag per open container
 * and whether a key was just written. Begin and end calls must therefore pair up, and each key
 * must be followed by exactly one value.
 */
#include "core/json_out.h"

#include "core/format.h"

#include <charconv>
#include <cmath>

namespace sensor {

void appendJsonString(std::string& out, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // <, > and & are escaped so that JSON can sit inside HTML safely.
                if (c < 0x20 || c == '<' || c == '>' || c == '&') {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
            }
            ++i;
            continue;
        }
        // A length of 0 is taken as bytes that start no sequence: one U+FFFD replaces a single
        // byte and the scan moves on by one, so a run of bad bytes gives one replacement each.
        size_t n = utf8SequenceLength(s, i);
        if (n == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        // U+2028 and U+2029 end a line in JavaScript source.
        if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
            out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    out += '"';
}

void appendJsonNumber(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    char buf[64];
    double a = std::fabs(d);
    // Fixed notation is used from 1e-6 up to below 1e21, and always for zero; anything else is
    // written in scientific form.
    bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
    if (!exponent && a >= 1e15) {
        // The fixed form of a large number spells out its exact binary value
        // (1152921504606846976); the shortest digits, padded with zeros, read back the
        // same (1152921504606847000).
        auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
        std::string_view sci(buf, r.ptr - buf);
        // Example: 2^60 comes out as 1.152921504606847e+18; exponent 18 means 19 integer digits,
        // so the 16 significant digits get 3 zeros appended.
        size_t e = sci.find('e');
        int exp10 = 0;
        std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
        int intDigits = exp10 + 1;
        std::string digits;
        for (char c : sci.substr(0, e))
            if (c >= '0' && c <= '9') digits += c;
        if (d < 0) out += '-';
        if (static_cast<int>(digits.size()) <= intDigits) {
            out += digits;
            out.append(intDigits - digits.size(), '0');
        } else {
            // Extra digits become a fraction: 1234567890123456.5 has 17 digits and exponent 15, so
            // 16 go before the point and one after.
            out += digits.substr(0, intDigits);
            out += '.';
            out += digits.substr(intDigits);
        }
        return;
    }
    auto r = std::to_chars(buf, buf + sizeof buf, d, exponent ? std::chars_format::scientific : std::chars_format::fixed);
    std::string_view text(buf, r.ptr - buf);
    // Exponents are written without a leading zero: 1e-7, not 1e-07.
    size_t n = text.size();
    // to_chars writes at least two exponent digits, so 1e-07 loses its zero here; three-digit
    // exponents such as e-100 are left as written.
    if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
        out.append(text.substr(0, n - 2));
        out += text[n - 1];
    } else {
        out.append(text);
    }
}

// A value right after a key stays on the key's line with nothing before it, and a top-level value
// gets nothing either. Inside a container, every element but the first gets a comma, then a
// newline and one indent per open container when indenting.
void JsonWriter::beforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (hasElement_.empty()) return;
    if (hasElement_.back()) out_ += ',';
    hasElement_.back() = true;
    if (!indent_.empty()) {
        out_ += '\n';
        for (size_t i = 0; i < hasElement_.size(); ++i) out_ += indent_;
    }
}

void JsonWriter::open(char c) {
    beforeValue();
    out_ += c;
    hasElement_.push_back(false);
}

void JsonWriter::close(char c) {
    // An empty container closes on the same line, as {} or []; otherwise the bracket goes on a new
    // line at the parent's depth.
    bool had = hasElement_.back();
    hasElement_.pop_back();
    if (had && !indent_.empty()) {
        out_ += '\n';
        for (size_t i = 0; i < hasElement_.size(); ++i) out_ += indent_;
    }
    out_ += c;
}

JsonWriter& JsonWriter::beginObject() { open('{'); return *this; }
JsonWriter& JsonWriter::endObject() { close('}'); return *this; }
JsonWriter& JsonWriter::beginArray() { open('['); return *this; }
JsonWriter& JsonWriter::endArray() { close(']'); return *this; }

// A key takes the comma and newline like a value would; afterKey_ then keeps its value from taking
// them again.
JsonWriter& JsonWriter::key(std::string_view k) {
    beforeValue();
    appendJsonString(out_, k);
    out_ += indent_.empty() ? ":" : ": ";
    afterKey_ = true;
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
    beforeValue();
    appendJsonString(out_, s);
    return *this;
}

JsonWriter& JsonWriter::number(double d) {
    beforeValue();
    appendJsonNumber(out_, d);
    return *this;
}

JsonWriter& JsonWriter::integer(long long i) {
    beforeValue();
    out_ += std::to_string(i);
    return *this;
}

JsonWriter& JsonWriter::unsignedInteger(unsigned long long u) {
    beforeValue();
    out_ += std::to_string(u);
    return *this;
}

JsonWriter& JsonWriter::boolean(bool b) {
    beforeValue();
    out_ += b ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::null() {
    beforeValue();
    out_ += "null";
    return *this;
}

JsonWriter& JsonWriter::strings(const std::vector<std::string>& list) {
    beginArray();
    for (auto& s : list) string(s);
    return endArray();
}

// With no indent the pairs come out on one line in the order given, and a repeated key is written
// twice.
std::string textObject(std::initializer_list<std::pair<std::string_view, std::string>> members) {
    JsonWriter w;
    w.beginObject();
    for (const auto& [key, value] : members) w.key(key).string(value);
    w.endObject();
    return w.take();
}

}  // namespace sensor
