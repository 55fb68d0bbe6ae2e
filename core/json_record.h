// The JSON form of the records of config.json and of the web API's request bodies,
// shared by the decoder (json_in.h) and the writer (json_out.h).
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace sensor {

// A list that remembers whether it was absent from the document (written back as
// null) or present, even when empty.
template <class T>
struct JsonList {
    std::vector<T> items;
    bool null = true;

    auto begin() { return items.begin(); }
    auto end() { return items.end(); }
    auto begin() const { return items.begin(); }
    auto end() const { return items.end(); }
    size_t size() const { return items.size(); }
    bool empty() const { return items.empty(); }
    T& operator[](size_t i) { return items[i]; }
    const T& operator[](size_t i) const { return items[i]; }
    void push_back(T v) {
        items.push_back(std::move(v));
        null = false;
    }
};

// The members of a record as a JSON object, given by a specialization of JsonRecord:
//     static constexpr std::string_view name;         // the record in decoding errors
//     static void eachField(auto& record, auto&& f);  // f(key, member) per member, in written order
// record is const when writing: the one table serves both directions, so a new member
// is one line of its record's table.
template <class R>
struct JsonRecord {};

template <class R>
concept JsonRecordType = requires { JsonRecord<R>::name; };

}  // namespace sensor
