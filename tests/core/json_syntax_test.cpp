// The words of a syntax error, worked out from the text where the parser stopped:
// each kind of problem the lexer finds, and what the parser expected in each place.
#include "core/json_in.h"

#include <gtest/gtest.h>

#include <string>

using namespace sensor;

namespace {

// Each message gives a 1-based line and a column counted in characters, not bytes. In ["日本" x] the
// x is at column 7, though it is the eleventh byte. A leading BOM counts as one column, so in the
// BOM case ']' is at column 5.
TEST(JsonSyntax, EveryProblemIsNamedWhereTheParserStopped) {
    using namespace std::string_literals;
    // For ill-formed UTF-8, the column is the byte that breaks the sequence. That is the '(' after
    // \xC3, the first \x80 after \xE0, or \xF5 itself, which cannot start one. A missing quote or
    // a cut literal is placed one past the last character.
    const struct {
        // An embedded NUL is read as the end of the text, so [1,\0] stops at column 4 expecting a
        // value. Running out after an object's comma, or after an array element, gives the bare
        // "unexpected EOF" with no position.
        std::string text, error;
    } cases[] = {
        // What the parser expected at each place.
        {"]", "syntax error at line 1, column 1: unexpected ']'; expected '[', '{', or a literal"},
        {"[,]", "syntax error at line 1, column 2: unexpected ','; expected '[', '{', or a literal"},
        {"[1 2]", "syntax error at line 1, column 4: unexpected number literal; expected ']'"},
        {"[01]", "syntax error at line 1, column 3: unexpected number literal; expected ']'"},
        {"[\"x\" \"y\"]", "syntax error at line 1, column 8: unexpected string literal; expected ']'"},
        {"{1:2}", "syntax error at line 1, column 2: unexpected number literal; expected string literal"},
        {"{\"a\" 1}", "syntax error at line 1, column 6: unexpected number literal; expected ':'"},
        {"{\"a\":}", "syntax error at line 1, column 6: unexpected '}'; expected '[', '{', or a literal"},
        {"{\"a\":1]", "syntax error at line 1, column 7: unexpected ']'; expected '}'"},
        {"{\"a\":[1,{\"b\":2,}]}", "syntax error at line 1, column 16: unexpected '}'; expected string literal"},
        {"\n\n  [1,\n   ]", "syntax error at line 4, column 4: unexpected ']'; expected '[', '{', or a literal"},
        {"[1,\0]"s, "syntax error at line 1, column 4: unexpected end of input; expected '[', '{', or a literal"},
        // A lexer's problem, with what was expected where the parser says so.
        {"[truX]", "syntax error at line 1, column 5: invalid literal"},
        {"{\"a\":1@}", "syntax error at line 1, column 7: invalid literal; expected '}'"},
        {"{\"a\"@}", "syntax error at line 1, column 5: invalid literal; expected ':'"},
        {"[\"日本\" x]", "syntax error at line 1, column 7: invalid literal; expected ']'"},
        {"/* c */ 1", "syntax error at line 1, column 1: invalid literal"},
        {"[-]", "syntax error at line 1, column 3: invalid number; expected digit after '-'"},
        {"1.x", "syntax error at line 1, column 3: invalid number; expected digit after '.'"},
        {"[1e]", "syntax error at line 1, column 4: invalid number; expected '+', '-', or digit after exponent"},
        {"1E-x", "syntax error at line 1, column 4: invalid number; expected digit after exponent sign"},
        {"\"a\\q\"", "syntax error at line 1, column 4: invalid string: forbidden character after backslash"},
        {"\"a\\u12G4\"", "syntax error at line 1, column 7: invalid string: '\\u' must be followed by 4 hex digits"},
        {"\"\\uD800\\u0041\"",
         "syntax error at line 1, column 13: invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
        {"\"\\uD800x\"",
         "syntax error at line 1, column 8: invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
        {"\"\\uDC00\"", "syntax error at line 1, column 7: invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF"},
        {"\"a\0b\""s, "syntax error at line 1, column 3: invalid string: control character must be escaped"},
        {"\"\xC3(\"", "syntax error at line 1, column 3: invalid string: ill-formed UTF-8 byte"},
        {"\"\xE0\x80\x80\"", "syntax error at line 1, column 3: invalid string: ill-formed UTF-8 byte"},
        {"\"\xED\xA0\x80\"", "syntax error at line 1, column 3: invalid string: ill-formed UTF-8 byte"},
        {"\"\xF4\x90\x80\x80\"", "syntax error at line 1, column 3: invalid string: ill-formed UTF-8 byte"},
        {"\"\xF5\"", "syntax error at line 1, column 2: invalid string: ill-formed UTF-8 byte"},
        {"\xEF\xBBX", "syntax error at line 1, column 2: invalid BOM; must be 0xEF 0xBB 0xBF if given"},
        {"\xEF\xBB\xBF[1,]", "syntax error at line 1, column 5: unexpected ']'; expected '[', '{', or a literal"},
        // The end of the text.
        {"{\"a\":1,", "unexpected EOF"},
        {"[1\0"s, "unexpected EOF"},
        {"nul", "syntax error at line 1, column 4: invalid literal"},
        {"\"abc", "syntax error at line 1, column 5: invalid string: missing closing quote"},
        {"\"a\\", "syntax error at line 1, column 4: invalid string: forbidden character after backslash"},
    };
    // Where the parser wanted a value, a lexer problem gets no "expected" tail, as in [truX] or a
    // leading comment. Where it wanted a particular token, the tail names that token. Every
    // failure also carries ErrorKind::Parse.
    for (const auto& c : cases) {
        auto parsed = parseJsonValue(c.text);
        ASSERT_FALSE(parsed) << c.error;
        EXPECT_EQ(parsed.error().message, c.error);
        EXPECT_EQ(parsed.error().kind, ErrorKind::Parse) << c.error;
    }
    // parseJsonValue succeeds once one complete value is read. "01" yields 0, and a trailing ']',
    // "false" or "x" is not an error. A valid surrogate pair and a full BOM are accepted.
    for (const std::string whole : {"01", "true false", "[[[]]]]", "\"\\uD83D\\uDE00\"", "[\"a\\\\\"]x", "\xEF\xBB\xBF{}x"})
        EXPECT_TRUE(parseJsonValue(whole)) << whole;
}

}  // namespace
