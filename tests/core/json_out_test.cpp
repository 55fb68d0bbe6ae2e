/*
 * Tests the JSON output helpers. appendJsonNumber and appendJsonString append one value's text to
 * a string. JsonWriter builds a whole document, either compact or indented.
 */
#include "core/json_out.h"

#include <cmath>
#include <gtest/gtest.h>

using namespace sensor;

TEST(JsonOut, NumbersInShortestForm) {
    // Numbers use plain notation from 1e-6 up to below 1e21 and exponent form outside that range
    // (1e-7, 1e+21), and NaN becomes null. Past 17 significant digits, the shortest round-trip
    // digits are padded with zeros, as 2^60 shows. The literal 9007199254740993.0 is already
    // 9007199254740992 as a double.
    struct Case {
        double in;
        const char* want;
    } cases[] = {
        {30, "30"},          {0.1, "0.1"},      {8081, "8081"},   {1e21, "1e+21"},  {1e20, "100000000000000000000"},
        {1e-7, "1e-7"},      {1e-6, "0.000001"}, {-2.5, "-2.5"},   {6543.6, "6543.6"}, {0, "0"},
        {1.5e-10, "1.5e-10"}, {NAN, "null"}, {1152921504606846976.0, "1152921504606847000"},
        {-123456789012345678901.0, "-123456789012345680000"}, {1234567890123456.7, "1234567890123456.8"},
        {9007199254740993.0, "9007199254740992"},
    };
    for (auto& c : cases) {
        std::string out;
        appendJsonNumber(out, c.in);
        EXPECT_EQ(out, c.want) << c.in;
    }
}

TEST(JsonOut, StringEscapes) {
    struct Case {
        std::string in;
        const char* want;
    } cases[] = {
        {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
        {"quote\" back\\ nl\n tab\t cr\r", R"("quote\" back\\ nl\n tab\t cr\r")"},
        {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
        {"温湿度", "\"温湿度\""},
        {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
        {"bad\xff\xfe end", R"("bad\ufffd\ufffd end")"},
        {"cut \xE6\xB8", R"("cut \ufffd\ufffd")"},
        {"overlong \xC0\xAF", R"("overlong \ufffd\ufffd")"},
        {"surrogate \xED\xA0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
    };
    for (auto& c : cases) {
        std::string out;
        appendJsonString(out, c.in);
        EXPECT_EQ(out, c.want);
    }
}

TEST(JsonOut, CompactAndIndentedLayout) {
    // The writer is taken by value, so both layouts run the same calls. Indented output puts each
    // element on its own line and writes ": " after a key. Empty containers stay [] and {}, and
    // the text ends without a newline.
    auto build = [](JsonWriter w) {
        w.beginObject();
        w.key("a").beginArray().integer(1).boolean(true).null().endArray();
        w.key("empty").beginArray().endArray();
        w.key("obj").beginObject().endObject();
        w.key("n").beginObject().key("x").unsignedInteger(2).endObject();
        w.endObject();
        return w.take();
    };
    EXPECT_EQ(build(JsonWriter()), R"({"a":[1,true,null],"empty":[],"obj":{},"n":{"x":2}})");
    EXPECT_EQ(build(JsonWriter("  ")), "{\n  \"a\": [\n    1,\n    true,\n    null\n  ],\n  \"empty\": [],\n"
                                       "  \"obj\": {},\n  \"n\": {\n    \"x\": 2\n  }\n}");
}
