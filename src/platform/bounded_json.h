#pragma once
// Reading JSON text that comes from outside the launcher.

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace larkspur {

// `text` as JSON; nothing when it is not JSON (a raw NUL anywhere included) or
// its arrays and objects nest deeper than `max_depth` levels (a top-level
// array or object is level 1). Building, copying and destroying JSON recurse
// once per level, so a deeper text is refused before anything of it is built;
// the depth check stops at the first level too deep, so a long run of "["
// costs no more than its bound.
std::optional<nlohmann::json> parse_bounded_json(std::string_view text, size_t max_depth);

}  // namespace larkspur
