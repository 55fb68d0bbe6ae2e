// The JSON writer shared by the configuration file and the web API: members in the
// order written, optional two-space indentation, numbers in their shortest exact
// form, <, > and & escaped as \u003c, \u003e, \u0026, invalid UTF-8 as U+FFFD.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sensor {

class JsonWriter {
public:
    // indent: the text for one level of indentation; empty writes compactly.
    explicit JsonWriter(std::string indent = "") : indent_(std::move(indent)) {}

    JsonWriter& beginObject();
    JsonWriter& endObject();
    JsonWriter& beginArray();
    JsonWriter& endArray();
    JsonWriter& key(std::string_view k);

    JsonWriter& string(std::string_view s);
    JsonWriter& number(double d);
    JsonWriter& integer(long long i);
    JsonWriter& unsignedInteger(unsigned long long u);
    JsonWriter& boolean(bool b);
    JsonWriter& null();
    JsonWriter& strings(const std::vector<std::string>& list);

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void beforeValue();
    void open(char c);
    void close(char c);

    std::string out_;
    std::string indent_;
    // Per open container: whether it has an element yet.
    std::vector<bool> hasElement_;
    bool afterKey_ = false;
};

// Appends s as a quoted JSON string.
void appendJsonString(std::string& out, std::string_view s);
// Appends the shortest text that reads back to d (30, 0.1, 1e+21, 1e-7); null when not finite.
void appendJsonNumber(std::string& out, double d);

}  // namespace sensor
