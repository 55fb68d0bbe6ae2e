// Entity tags for conditional GETs: a client that holds the answer it got last
// sends its tag in If-None-Match and gets 304 without the body when nothing changed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sensor {

// 64-bit FNV-1a of the body. Fast and a few lines, and a tag needs no more: it
// only has to change when one resource's body does, and a change of a single byte
// always changes it (each step is a bijection of the state).
uint64_t bodyHash(std::string_view body);

// The strong tag of a body with that hash, quoted: "0123456789abcdef", or
// "0123456789abcdef-gz" for its gzip coding, since a strong tag names one sequence
// of bytes.
std::string entityTag(uint64_t hash, bool gzipped);

// Whether an If-None-Match field value (every line of the field joined with
// commas) names tag: "*", or a listed tag with the same quoted text whether it
// carries W/ or not (weak comparison). A malformed list matches up to where it
// breaks.
bool noneMatch(std::string_view ifNoneMatch, std::string_view tag);

}  // namespace sensor
