/*
 * Turns wire names back into enums by a linear scan of the tables. It also checks at compile time
 * that each table lists its enum in order, which kindInfo and typeInfo rely on when they index by
 * the enum's value.
 */
#include "core/vocabulary.h"

namespace sensor {

namespace {

// Each table holds its enum's values in order, so that kindInfo and typeInfo index it.
template <class Info, class Id, size_t n>
constexpr bool inEnumOrder(const std::array<Info, n>& table, Id Info::*id) {
    for (size_t i = 0; i < n; ++i)
        if (static_cast<size_t>(table[i].*id) != i) return false;
    return true;
}
// A reordered or missing row stops the build here instead of making kindInfo return another kind's
// entry.
static_assert(inEnumOrder(eventKinds, &EventKindInfo::kind));
static_assert(inEnumOrder(alarmTypes, &AlarmTypeInfo::type));

template <class Info, class Id, size_t n>
std::optional<Id> named(const std::array<Info, n>& table, Id Info::*id, std::string_view name) {
    // Matching is exact and case-sensitive.
    for (const Info& entry : table)
        if (entry.name == name) return entry.*id;
    return std::nullopt;
}

}  // namespace

std::optional<EventKind> eventKindNamed(std::string_view name) {
    return named(eventKinds, &EventKindInfo::kind, name);
}

std::optional<AlarmType> alarmTypeNamed(std::string_view name) { return named(alarmTypes, &AlarmTypeInfo::type, name); }

}  // namespace sensor
