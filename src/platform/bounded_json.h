#pragma once
// Reading JSON text that comes from outside the launcher.

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace larkspur {

// `text` as JSON; nothing when it is not JSON (a raw NUL anywhere included),
// its arrays and objects nest deeper than `max_depth` levels (a top-level
// array or object is level 1), or it holds more than `max_values` values
// (each scalar, array and object counts one; keys do not). Building, copying
// and destroying JSON recurse once per level, and a built value costs tens of
// bytes where its text may take two ("{}," or "0,"), so a text past either
// bound is refused before anything of it is built; the check stops at the
// first value past a bound, so a long run of "[" or "{}," costs no more than
// its bounds.
std::optional<nlohmann::json> parse_bounded_json(std::string_view text, size_t max_depth, size_t max_values);

}  // namespace larkspur
