/*
 * Parses JSON text into a JsonNode tree and decodes nodes into typed values, with messages in the
 * style of Go's encoding/json. parseJsonValue feeds the text to nlohmann's SAX parser. TreeBuilder
 * receives the parser's events, keeps a stack of open containers, and turns parse errors into
 * messages that give a position but never quote the input. The decode functions then walk the
 * tree. decodeObject matches each member to a JsonField, by exact key first and by folded key
 * second. On a failure every enclosing level adds its step, and decodeFailureMessage prints the
 * resulting path from the outside in.
 */
#include "core/json_in.h"

#include "core/json_syntax.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace sensor {

namespace {

// Deeper documents are refused so that decoding and destruction stay within the stack.
constexpr size_t maxDepth = 512;

// "line L, column C" of the character the parser stopped at. nlohmann's position
// counts the bytes read, that character included; a UTF-8 sequence counts as one
// column, as in an editor.
std::string location(std::string_view text, size_t position) {
    size_t at = std::min(position == 0 ? 0 : position - 1, text.size());
    size_t line = 1, column = 1;
    for (size_t i = 0; i < at; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Builds a JsonNode tree from nlohmann's SAX events, keeping object members in
// document order with duplicates.
struct TreeBuilder {
    using json = nlohmann::json;
    JsonNode root;
    // These pointers into root and into the items or members vectors stay valid because only the
    // innermost container, the last one on the stack, ever gains elements. A parent's vector is
    // not touched again until its open child has closed.
    std::vector<JsonNode*> stack;
    // The key event always comes just before the value it names, which then takes the key by move.
    std::string pendingKey;
    std::string error;
    // Set once a complete top-level value has been read; parseJsonValue treats a parse that ended
    // without it as cut off.
    bool done = false;

    // A scalar with no open container around it is the whole document.
    bool add(JsonNode node) {
        if (stack.empty()) {
            root = std::move(node);
            done = true;
            return true;
        }
        JsonNode* parent = stack.back();
        if (parent->kind == JsonNode::Array) parent->items.push_back(std::move(node));
        else parent->members.emplace_back(std::move(pendingKey), std::move(node));
        return true;
    }
    bool open(JsonNode::Kind kind) {
        // Returning false stops nlohmann's parse. This keeps the tree, whose destruction recurses,
        // within maxDepth levels: the 513th nested container is refused.
        if (stack.size() >= maxDepth) {
            error = "exceeded max depth";
            return false;
        }
        JsonNode node;
        node.kind = kind;
        if (stack.empty()) {
            // The root container is built in root itself, so the pointer pushed on the stack is
            // its final address.
            root = std::move(node);
            stack.push_back(&root);
        } else {
            JsonNode* parent = stack.back();
            if (parent->kind == JsonNode::Array) {
                parent->items.push_back(std::move(node));
                stack.push_back(&parent->items.back());
            } else {
                parent->members.emplace_back(std::move(pendingKey), std::move(node));
                stack.push_back(&parent->members.back().second);
            }
        }
        return true;
    }
    bool close() {
        stack.pop_back();
        if (stack.empty()) done = true;
        return true;
    }

    bool null() { return add(JsonNode{}); }
    bool boolean(bool v) {
        JsonNode n;
        n.kind = JsonNode::Bool;
        n.boolean = v;
        return add(std::move(n));
    }
    bool number_integer(json::number_integer_t v) {
        JsonNode n;
        n.kind = JsonNode::Integer;
        n.integer = v;
        return add(std::move(n));
    }
    bool number_unsigned(json::number_unsigned_t v) {
        JsonNode n;
        n.kind = JsonNode::Unsigned;
        n.unsignedInteger = v;
        return add(std::move(n));
    }
    // The literal is kept so that messages can quote the number as it was written, for example
    // 1.50 rather than 1.5.
    bool number_float(json::number_float_t v, const json::string_t& literal) {
        JsonNode n;
        n.kind = JsonNode::Float;
        n.real = v;
        n.text = literal;
        return add(std::move(n));
    }
    bool string(json::string_t& v) {
        JsonNode n;
        n.kind = JsonNode::String;
        n.text = std::move(v);
        return add(std::move(n));
    }
    bool binary(json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(JsonNode::Object); }
    bool key(json::string_t& k) {
        pendingKey = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(JsonNode::Array); }
    bool end_array() { return close(); }
    // nlohmann's own message quotes the text, which may hold passwords: the error's
    // id and position are taken from it, and the problem is worked out from the text.
    bool parse_error(std::size_t position, const std::string&, const json::exception& ex) {
        // 406 is a number beyond the range of double; every other error is one of syntax.
        if (ex.id == 406) {
            error = "number out of range at " + location(text, position);
            return false;
        }
        // firstSyntaxError scans the text again. Its description is added only when it stopped at
        // the same place as nlohmann; when the two disagree, the message gives the position alone.
        const SyntaxError found = firstSyntaxError(text);
        const bool agreed = found.end == position;
        // Input that stops inside a value, with the parser at or past the end of the text, is
        // reported as a plain "unexpected EOF" with no position.
        if (agreed && found.endOfInput && position >= text.size()) {
            error = "unexpected EOF";
            return false;
        }
        error = "syntax error at " + location(text, position) + (agreed ? ": " + found.problem : "");
        return false;
    }
    std::string_view text;
};

// Every numeric kind reads "number", so type-mismatch messages do not tell integers from floats.
const char* kindName(const JsonNode& n) {
    switch (n.kind) {
    case JsonNode::Null: return "null";
    case JsonNode::Bool: return "bool";
    case JsonNode::String: return "string";
    case JsonNode::Array: return "array";
    case JsonNode::Object: return "object";
    default: return "number";
    }
}

std::string numberText(const JsonNode& n) {
    switch (n.kind) {
    case JsonNode::Integer: return std::to_string(n.integer);
    case JsonNode::Unsigned: return std::to_string(n.unsignedInteger);
    // This is reached only for number nodes. A float shows its source text, so 2.0 stays "2.0".
    default: return n.text;
    }
}

// Go-style case folding of a key: ASCII letters, plus the two non-ASCII letters that
// fold onto ASCII ones (U+017F long s and U+212A Kelvin sign).
std::string foldKey(std::string_view k) {
    std::string out;
    // Only A to Z and the two multi-byte sequences are changed. "Name" and "NAME" both fold to
    // "name", while any other non-ASCII letter must match byte for byte.
    for (size_t i = 0; i < k.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(k[i]);
        if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
        else if (c == 0xC5 && i + 1 < k.size() && static_cast<unsigned char>(k[i + 1]) == 0xBF) {
            out += 's';
            ++i;
        } else if (c == 0xE2 && i + 2 < k.size() && static_cast<unsigned char>(k[i + 1]) == 0x84 &&
                   static_cast<unsigned char>(k[i + 2]) == 0xAA) {
            out += 'k';
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

Result<JsonNode> parseJsonValue(std::string_view text) {
    // Empty or whitespace-only text is refused before parsing with "EOF", which keeps it apart
    // from text that stops in the middle of a value.
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Error{"EOF", ErrorKind::Parse};
    TreeBuilder b;
    b.text = text;
    // The final false lets the parse end after the first complete value without complaining about
    // text that follows; done is what shows that such a value was read.
    bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json, false);
    // When the builder left no message of its own, the failure is reported as unexpected EOF.
    if (!ok || !b.done) return Error{b.error.empty() ? "unexpected EOF" : b.error, ErrorKind::Parse};
    return std::move(b.root);
}

std::string decodeFailureMessage(const DecodeFailure& failure) {
    std::string path;
    // Steps were collected from the innermost value outward, so they are read in reverse. For
    // example, steps [2, "sensors"] become "sensors[2]", giving "json: sensors[2]: cannot
    // unmarshal string into float64".
    for (auto step = failure.stepsInsideOut.rbegin(); step != failure.stepsInsideOut.rend(); ++step) {
        if (const auto* key = std::get_if<std::string>(&*step)) path += (path.empty() ? "" : ".") + *key;
        else path += "[" + std::to_string(std::get<size_t>(*step)) + "]";
    }
    return "json: " + (path.empty() ? "" : path + ": ") + failure.problem;
}

DecodeFailure typeMismatch(const JsonNode& node, std::string_view target) {
    return {"cannot unmarshal " + std::string(kindName(node)) + " into " + std::string(target), {}};
}

DecodeStatus decodeObject(const JsonNode& node, const std::vector<JsonField>& fields, std::string_view recordName) {
    // A null in place of the object leaves the record unchanged, just as a null member leaves its
    // field unchanged below.
    if (node.kind == JsonNode::Null) return {};
    if (node.kind != JsonNode::Object) return typeMismatch(node, std::string(recordName));
    for (auto& [key, value] : node.members) {
        const JsonField* match = nullptr;
        // The exact search keeps the last field declared with the key, while the folded search
        // keeps the first.
        for (auto& f : fields)
            if (f.key == key) match = &f;
        if (!match) {
            std::string folded = foldKey(key);
            for (auto& f : fields)
                if (!match && foldKey(f.key) == folded) match = &f;
        }
        // A member with no matching field is skipped, and a null member leaves its field as it
        // was.
        if (!match || value.kind == JsonNode::Null) continue;
        if (auto failure = match->decode(value)) {
            // The key added is the field's declared one, not the spelling in the document, so a
            // match found by folding reports the declared spelling.
            failure->stepsInsideOut.emplace_back(std::string(match->key));
            return failure;
        }
    }
    return {};
}

DecodeStatus decodeValue(const JsonNode& node, std::string& out) {
    if (node.kind != JsonNode::String) return typeMismatch(node, "string");
    out = node.text;
    return {};
}

DecodeStatus decodeValue(const JsonNode& node, double& out) {
    switch (node.kind) {
    // Integers are accepted as doubles; a magnitude above 2^53 may round to the nearest value a
    // double can hold.
    case JsonNode::Integer: out = static_cast<double>(node.integer); return {};
    case JsonNode::Unsigned: out = static_cast<double>(node.unsignedInteger); return {};
    case JsonNode::Float: out = node.real; return {};
    default: return typeMismatch(node, "float64");
    }
}

DecodeStatus decodeValue(const JsonNode& node, bool& out) {
    if (node.kind != JsonNode::Bool) return typeMismatch(node, "bool");
    out = node.boolean;
    return {};
}

// Both outputs are set, so one function serves signed and unsigned targets, with min and max
// giving the target's range. For example, with min 0 and max 255, -1 and 256 are refused with
// their text, while 7 sets both outputs to 7.
DecodeStatus decodeInteger(const JsonNode& node, long long min, unsigned long long max, std::string_view typeName,
                           long long& signedOut, unsigned long long& unsignedOut) {
    auto refuse = [&] {
        return DecodeFailure{"cannot unmarshal number " + numberText(node) + " into " + std::string(typeName), {}};
    };
    switch (node.kind) {
    case JsonNode::Integer:
        if (node.integer < min) return refuse();
        // The sign is tested first, so a negative value is never cast to unsigned and compared as
        // a huge number.
        if (node.integer >= 0 && static_cast<unsigned long long>(node.integer) > max) return refuse();
        signedOut = node.integer;
        unsignedOut = static_cast<unsigned long long>(node.integer);
        return {};
    case JsonNode::Unsigned:
        // A value of this kind cannot be negative, so only max is checked.
        if (node.unsignedInteger > max) return refuse();
        signedOut = static_cast<long long>(node.unsignedInteger);
        unsignedOut = node.unsignedInteger;
        return {};
    case JsonNode::Float:
        // Any number written with a fraction or an exponent is refused, even 2.0, and quoted as it
        // was written.
        return refuse();
    default:
        return typeMismatch(node, typeName);
    }
}

}  // namespace sensor
