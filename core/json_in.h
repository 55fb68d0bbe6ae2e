// Strict decoding of a JSON document into records, shared by config.json and the
// request bodies of the web API.
//
// Rules: only the first complete JSON value is read; object keys are applied in
// document order and match a member without regard to letter case (so the last
// matching key wins); unknown keys are ignored; null leaves a member untouched; a
// value of the wrong JSON type, a number with a fraction or an exponent for an
// integer member, or a number outside the member's range is an error.
#pragma once

#include "core/error.h"
#include "core/json_record.h"

#include <concepts>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace sensor {

struct JsonNode {
    enum Kind { Null, Bool, Integer, Unsigned, Float, String, Array, Object };
    Kind kind = Null;
    bool boolean = false;
    long long integer = 0;
    unsigned long long unsignedInteger = 0;
    double real = 0;
    std::string text;  // String: the value; Float: the literal as written
    std::vector<JsonNode> items;
    std::vector<std::pair<std::string, JsonNode>> members;  // in document order, duplicates kept
};

// Parses the first JSON value of text. Empty or blank text gives the error "EOF";
// text that ends inside the value gives "unexpected EOF". A syntax error reads
// "syntax error at line L, column C: <what is wrong>", columns counted in characters.
// No error quotes the text, which may hold passwords.
Result<JsonNode> parseJsonValue(std::string_view text);

// Why a value was refused, and where it sits in the document.
struct DecodeFailure {
    std::string problem;  // "cannot unmarshal number 300 into uint8"
    // The object keys and list indexes that lead to the refused value, innermost
    // first: each enclosing object or list adds its step as the failure goes out.
    std::vector<std::variant<std::string, size_t>> stepsInsideOut;
};
// Empty when the value was decoded.
using DecodeStatus = std::optional<DecodeFailure>;

// "json: <path>: <problem>", the path as in "modbus_servers[0].sensors[0].slave_id"
// and left out, with its colon, when the refused value is the document's own.
std::string decodeFailureMessage(const DecodeFailure& failure);

// One member of a record: its key and how a value is decoded into it.
struct JsonField {
    std::string_view key;
    std::function<DecodeStatus(const JsonNode&)> decode;
};

// Decodes an object into the given members, by the rules above.
DecodeStatus decodeObject(const JsonNode& node, const std::vector<JsonField>& fields, std::string_view recordName);

DecodeStatus decodeValue(const JsonNode& node, std::string& out);
DecodeStatus decodeValue(const JsonNode& node, double& out);
DecodeStatus decodeValue(const JsonNode& node, bool& out);
DecodeStatus decodeInteger(const JsonNode& node, long long min, unsigned long long max, std::string_view typeName,
                           long long& signedOut, unsigned long long& unsignedOut);

template <std::integral T>
DecodeStatus decodeValue(const JsonNode& node, T& out) {
    constexpr bool isSigned = std::numeric_limits<T>::is_signed;
    constexpr int bits = std::numeric_limits<T>::digits + (isSigned ? 1 : 0);
    static const std::string typeName = (isSigned ? "int" : "uint") + std::to_string(bits);
    long long s = 0;
    unsigned long long u = 0;
    if (auto failure = decodeInteger(node, static_cast<long long>(std::numeric_limits<T>::min()),
                                     static_cast<unsigned long long>(std::numeric_limits<T>::max()), typeName, s, u))
        return failure;
    out = isSigned ? static_cast<T>(s) : static_cast<T>(u);
    return {};
}

// The failure of a value of the wrong JSON kind.
DecodeFailure typeMismatch(const JsonNode& node, std::string_view target);

// Declared before the lists and optionals whose items may be records.
template <JsonRecordType R>
DecodeStatus decodeValue(const JsonNode& node, R& record);

template <class T>
DecodeStatus decodeValue(const JsonNode& node, JsonList<T>& out) {
    if (node.kind != JsonNode::Array) return typeMismatch(node, "list");
    JsonList<T> list;
    list.null = false;
    list.items.resize(node.items.size());
    for (size_t i = 0; i < node.items.size(); ++i) {
        if (node.items[i].kind == JsonNode::Null) continue;
        if (auto failure = decodeValue(node.items[i], list.items[i])) {
            failure->stepsInsideOut.emplace_back(i);
            return failure;
        }
    }
    out = std::move(list);
    return {};
}

// An optional member: set when the document has a value for it.
template <class T>
DecodeStatus decodeValue(const JsonNode& node, std::optional<T>& out) {
    T value{};
    if (auto failure = decodeValue(node, value)) return failure;
    out = value;
    return {};
}

// An object into a record, by the record's table.
template <JsonRecordType R>
DecodeStatus decodeValue(const JsonNode& node, R& record) {
    std::vector<JsonField> fields;
    JsonRecord<R>::eachField(record, [&fields](std::string_view key, auto& member) {
        fields.push_back({key, [&member](const JsonNode& n) { return decodeValue(n, member); }});
    });
    return decodeObject(node, fields, JsonRecord<R>::name);
}

// Decodes a whole document: parses the first value and decodes it into out. The
// error is parseJsonValue's, or a refused value's in the words of decodeFailureMessage.
template <class T>
Status decodeJsonDocument(std::string_view text, T& out) {
    auto parsed = parseJsonValue(text);
    if (!parsed) return parsed.error();
    if (auto failure = decodeValue(parsed.value(), out)) return Error{decodeFailureMessage(*failure)};
    return {};
}

}  // namespace sensor
