#include "platform/bounded_json.h"

namespace larkspur {
namespace {

using nlohmann::json;

// The parser's event interface, counting levels and values only; it refuses
// (ends the parse) at the first level or value past a bound.
struct Bounds {
  size_t max_depth;
  size_t max_values;
  size_t depth = 0;
  size_t values = 0;

  bool value() { return ++values <= max_values; }
  bool open() { return value() && ++depth <= max_depth; }
  bool close() {
    --depth;
    return true;
  }
  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(json::number_integer_t) { return value(); }
  bool number_unsigned(json::number_unsigned_t) { return value(); }
  bool number_float(json::number_float_t, const std::string&) { return value(); }
  bool string(std::string&) { return value(); }
  bool binary(json::binary_t&) { return value(); }
  bool start_object(size_t) { return open(); }
  bool start_array(size_t) { return open(); }
  bool key(std::string&) { return true; }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(size_t, const std::string&, const json::exception&) { return false; }
};

}  // namespace

std::optional<json> parse_bounded_json(std::string_view text, size_t max_depth, size_t max_values) {
  // The parser takes a NUL for the end of the input, so "{}\0junk" would pass;
  // no JSON text holds a raw NUL.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  Bounds bound{max_depth, max_values};
  if (!json::sax_parse(text, &bound)) return std::nullopt;
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace larkspur
