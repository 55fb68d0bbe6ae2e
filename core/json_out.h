// The JSON writer shared by the configuration file and the web API: members in the
// order written, optional two-space indentation, numbers in their shortest exact
// form, <, > and & escaped as \u003c, \u003e, \u0026, invalid UTF-8 as U+FFFD.
#pragma once

#include "core/json_record.h"

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// {"key":"text",...} of the pairs given, compactly: the detail of an audit row.
std::string textObject(std::initializer_list<std::pair<std::string_view, std::string>> members);

// Appends s as a quoted JSON string.
void appendJsonString(std::string& out, std::string_view s);
// Appends the shortest text that reads back to d (30, 0.1, 1e+21, 1e-7); null when not finite.
void appendJsonNumber(std::string& out, double d);

// The values that json_in.h decodes, written back in the same JSON form.
inline void writeValue(JsonWriter& w, const std::string& s) { w.string(s); }
inline void writeValue(JsonWriter& w, double d) { w.number(d); }
// Declared, so that a bool is not taken for an unsigned integer.
inline void writeValue(JsonWriter& w, bool b) { w.boolean(b); }
template <std::signed_integral T>
void writeValue(JsonWriter& w, T i) {
    w.integer(i);
}
template <std::unsigned_integral T>
void writeValue(JsonWriter& w, T u) {
    w.unsignedInteger(u);
}
// Declared before the lists whose items may be records.
template <JsonRecordType R>
void writeValue(JsonWriter& w, const R& record);

// A list that was absent from the document is null again.
template <class T>
void writeValue(JsonWriter& w, const JsonList<T>& list) {
    if (list.null) {
        w.null();
        return;
    }
    w.beginArray();
    for (const T& item : list) writeValue(w, item);
    w.endArray();
}

template <class T>
void writeMember(JsonWriter& w, std::string_view key, const T& value) {
    w.key(key);
    writeValue(w, value);
}

// An optional member is written only when set, so that a file without it keeps its bytes.
template <class T>
void writeMember(JsonWriter& w, std::string_view key, const std::optional<T>& value) {
    if (value) writeMember(w, key, *value);
}

// The members of record, by its table, into an object that the caller has opened.
template <JsonRecordType R>
void writeMembers(JsonWriter& w, const R& record) {
    JsonRecord<R>::eachField(record, [&w](std::string_view key, const auto& member) { writeMember(w, key, member); });
}

template <JsonRecordType R>
void writeValue(JsonWriter& w, const R& record) {
    w.beginObject();
    writeMembers(w, record);
    w.endObject();
}

}  // namespace sensor
