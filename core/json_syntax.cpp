/*
 * Finds the first syntax error of a JSON text and describes it without quoting the text, by the
 * rules of nlohmann's lexer and parser. Lexer turns bytes into tokens; it counts every byte it
 * reads in pos_ and records why the latest Invalid token failed. firstSyntaxError drives it with a
 * state machine and a stack of open containers. Scanning stops at the first error or as soon as
 * the first value is complete, so text after that value is never read.
 */
#include "core/json_syntax.h"

#include <initializer_list>
#include <vector>

namespace sensor {

namespace {

// The value get returns past the last byte; bytes read as unsigned char are 0..255, so -1 cannot
// clash with one.
constexpr int endOfText = -1;

enum class Token {
    BeginArray, EndArray, BeginObject, EndObject, Colon, Comma,
    True, False, Null, String, Number,
    End,      // the end of the text, or a NUL byte
    Invalid,  // no token: the lexer's problem
};

// The token as named after "unexpected "; End and Invalid both give "end of input", though an
// Invalid token's message comes from the lexer instead.
const char* tokenName(Token t) {
    switch (t) {
    case Token::BeginArray: return "'['";
    case Token::EndArray: return "']'";
    case Token::BeginObject: return "'{'";
    case Token::EndObject: return "'}'";
    case Token::Colon: return "':'";
    case Token::Comma: return "','";
    case Token::True: return "true literal";
    case Token::False: return "false literal";
    case Token::Null: return "null literal";
    case Token::String: return "string literal";
    case Token::Number: return "number literal";
    default: return "end of input";
    }
}

bool isScalar(Token t) {
    return t == Token::True || t == Token::False || t == Token::Null || t == Token::String || t == Token::Number;
}

bool isDigit(int c) { return c >= '0' && c <= '9'; }

constexpr const char* needsHexDigits = "invalid string: '\\u' must be followed by 4 hex digits";
constexpr const char* loneHighSurrogate = "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF";

// Reads tokens as nlohmann's lexer does, counting the bytes read as it counts them:
// the end of the text counts as one when read, a character looked at past a number
// does not.
class Lexer {
public:
    explicit Lexer(std::string_view text) : text_(text) {}

    // The next token; Invalid, with problem set, for text that is no token.
    Token next() {
        // On the first call only, a leading 0xEF must begin a three-byte BOM, which is skipped;
        // any other first byte is put back, and so is the end of an empty text.
        if (pos_ == 0) {
            if (get() != 0xEF) unget();
            else if (!(get() == 0xBB && get() == 0xBF)) return fail("invalid BOM; must be 0xEF 0xBB 0xBF if given");
        }
        int c;
        do c = get();
        while (c == ' ' || c == '\t' || c == '\n' || c == '\r');
        switch (c) {
        case '[': return Token::BeginArray;
        case ']': return Token::EndArray;
        case '{': return Token::BeginObject;
        case '}': return Token::EndObject;
        case ':': return Token::Colon;
        case ',': return Token::Comma;
        case 't': return literal("rue", Token::True);
        case 'f': return literal("alse", Token::False);
        case 'n': return literal("ull", Token::Null);
        case '"': return string();
        // A NUL byte ends the input just as the end of the text does.
        case 0:
        case endOfText: return Token::End;
        default: return c == '-' || isDigit(c) ? number(c) : fail("invalid literal");
        }
    }

    size_t pos() const { return pos_; }
    const char* problem = "";  // why the latest Invalid token is none

private:
    // Reading past the last byte still advances pos_, so the end counts as one byte: empty text
    // yields End with pos() at 1.
    int get() {
        const int c = pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : endOfText;
        ++pos_;
        return c;
    }
    void unget() { --pos_; }
    Token fail(const char* why) {
        problem = why;
        return Token::Invalid;
    }

    // Every byte compared is counted, the wrong one included: "trux" fails with pos() at 4.
    Token literal(std::string_view rest, Token t) {
        for (char expected : rest)
            if (get() != expected) return fail("invalid literal");
        return t;
    }

    Token string() {
        for (;;) {
            const int c = get();
            if (c == endOfText) return fail("invalid string: missing closing quote");
            if (c == '"') return Token::String;
            if (c == '\\') {
                if (const char* wrong = escape()) return fail(wrong);
                continue;
            }
            // The character itself is not told: it would be one byte of the text.
            if (c < 0x20) return fail("invalid string: control character must be escaped");
            // A byte of 0x80 or more must start well-formed UTF-8; the check consumes continuation
            // bytes up to and including the first out-of-range one.
            if (c >= 0x80 && !restOfUtf8(c)) return fail("invalid string: ill-formed UTF-8 byte");
        }
    }

    // After a backslash: what is wrong with the escape, or nullptr.
    const char* escape() {
        switch (get()) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't': return nullptr;
        case 'u': {
            int high = 0, low = 0;
            if (!hexDigits(high)) return needsHexDigits;
            if (high >= 0xDC00 && high <= 0xDFFF)
                return "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF";
            if (high < 0xD800 || high > 0xDBFF) return nullptr;
            if (!(get() == '\\' && get() == 'u')) return loneHighSurrogate;
            if (!hexDigits(low)) return needsHexDigits;
            return low >= 0xDC00 && low <= 0xDFFF ? nullptr : loneHighSurrogate;
        }
        default: return "invalid string: forbidden character after backslash";
        }
    }

    bool hexDigits(int& value) {
        for (int i = 0; i < 4; ++i) {
            const int c = get();
            int digit;
            if (isDigit(c)) digit = c - '0';
            else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
            else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
            else return false;
            value = value * 16 + digit;
        }
        return true;
    }

    // The bytes that must follow the first byte of a UTF-8 sequence, by the ranges of
    // well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
    bool restOfUtf8(int first) {
        // Example: 0xE0 needs A0..BF next, which rejects the overlong E0 80 80; 0xED stops at 9F
        // to exclude surrogates; 0xF4 stops at 8F to end at U+10FFFF; lead bytes 0x80..0xC1 and
        // 0xF5 up start nothing.
        if (first >= 0xC2 && first <= 0xDF) return inRanges({0x80, 0xBF});
        if (first == 0xE0) return inRanges({0xA0, 0xBF, 0x80, 0xBF});
        if ((first >= 0xE1 && first <= 0xEC) || first == 0xEE || first == 0xEF)
            return inRanges({0x80, 0xBF, 0x80, 0xBF});
        if (first == 0xED) return inRanges({0x80, 0x9F, 0x80, 0xBF});
        if (first == 0xF0) return inRanges({0x90, 0xBF, 0x80, 0xBF, 0x80, 0xBF});
        if (first >= 0xF1 && first <= 0xF3) return inRanges({0x80, 0xBF, 0x80, 0xBF, 0x80, 0xBF});
        if (first == 0xF4) return inRanges({0x80, 0x8F, 0x80, 0xBF, 0x80, 0xBF});
        return false;
    }

    // Reads one byte for each pair of bounds, each within its pair.
    bool inRanges(std::initializer_list<int> bounds) {
        for (auto b = bounds.begin(); b != bounds.end(); b += 2) {
            const int c = get();
            if (c < b[0] || c > b[1]) return false;
        }
        return true;
    }

    Token number(int c) {
        if (c == '-' && !isDigit(c = get())) return fail("invalid number; expected digit after '-'");
        // After a leading 0 no further integer digits are taken, so in "[01]" the 1 is a second
        // token: "unexpected number literal; expected ']'".
        const bool zero = c == '0';
        c = get();
        if (!zero)
            while (isDigit(c)) c = get();
        if (c == '.') {
            if (!isDigit(get())) return fail("invalid number; expected digit after '.'");
            while (isDigit(c = get())) {}
        }
        if (c == 'e' || c == 'E') {
            c = get();
            if (c == '+' || c == '-') {
                if (!isDigit(get())) return fail("invalid number; expected digit after exponent sign");
            } else if (!isDigit(c)) {
                return fail("invalid number; expected '+', '-', or digit after exponent");
            }
            while (isDigit(c = get())) {}
        }
        // The byte that ended the number is given back uncounted, to start the next token: in
        // "12]" pos() stays at 2. Failures return before this line, so their last byte is counted.
        unget();
        return Token::Number;
    }

    std::string_view text_;
    size_t pos_ = 0;
};

}  // namespace

SyntaxError firstSyntaxError(std::string_view text) {
    // What the parser expects next; ArrayFirst and ObjectFirst also take the container's end.
    enum class Expect { Value, ArrayFirst, ObjectFirst, Key, Colon, AfterValue };
    Lexer lexer(text);
    std::vector<bool> open;  // the containers being read, innermost last: true for an array
    Expect expect = Expect::Value;
    // Closing a container completes a value of its parent, so the parent's AfterValue rules
    // follow.
    auto close = [&] {
        open.pop_back();
        expect = Expect::AfterValue;
    };
    for (;;) {
        const Token t = lexer.next();
        // Set at an error: what should have come, "" where the parser does not say.
        const char* wanted = nullptr;
        switch (expect) {
        case Expect::ArrayFirst:
            if (t == Token::EndArray) {
                close();
                break;
            }
            [[fallthrough]];
        case Expect::Value:
            if (t == Token::BeginArray || t == Token::BeginObject) {
                open.push_back(t == Token::BeginArray);
                expect = t == Token::BeginArray ? Expect::ArrayFirst : Expect::ObjectFirst;
            } else if (isScalar(t)) {
                expect = Expect::AfterValue;
            } else {
                // An Invalid token here gets only the lexer's message, with no "; expected" part.
                wanted = t == Token::Invalid ? "" : "'[', '{', or a literal";
            }
            break;
        case Expect::ObjectFirst:
            if (t == Token::EndObject) {
                close();
                break;
            }
            [[fallthrough]];
        case Expect::Key:
            // In other states an Invalid token keeps the expectation: "{x" gives "invalid literal;
            // expected string literal".
            if (t == Token::String) expect = Expect::Colon;
            else wanted = "string literal";
            break;
        case Expect::Colon:
            if (t == Token::Colon) expect = Expect::Value;
            else wanted = "':'";
            break;
        case Expect::AfterValue: {
            // open is never empty here, because the check at the bottom of the loop returns once a
            // value at depth zero is complete.
            const bool array = open.back();
            if (t == Token::Comma) expect = array ? Expect::Value : Expect::Key;
            else if (t == (array ? Token::EndArray : Token::EndObject)) close();
            else wanted = array ? "']'" : "'}'";
            break;
        }
        }
        if (wanted) {
            // end is the count of bytes read, the failing token's last byte included: for {"a":}
            // it is 6, with "unexpected '}'; expected '[', '{', or a literal"; empty text gives
            // end 1 and endOfInput.
            SyntaxError e{lexer.pos(), t == Token::Invalid ? lexer.problem : std::string("unexpected ") + tokenName(t),
                          t == Token::End};
            if (*wanted) e.problem += std::string("; expected ") + wanted;
            return e;
        }
        // The first value is whole, and nothing after it is looked at, so "1 x" passes.
        if (expect == Expect::AfterValue && open.empty()) return {};
    }
}

}  // namespace sensor
