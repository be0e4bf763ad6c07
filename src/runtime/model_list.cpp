#include "runtime/model_list.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "runtime/pull_line.h"

namespace larkspur {
namespace {

using nlohmann::json;

// Depth 1 is the top object, 2 the "models" array, 3 its elements.
struct ModelListReader {
  const std::string& model;
  size_t depth = 0;
  bool next_is_models = false;  // the value that comes is that of a top-level "models"
  bool next_is_name = false;    // the value that comes is that of an element's "name"
  bool in_models = false;       // within the latest "models" array
  bool element_matches = false; // the element at hand has a matching "name" so far
  bool found = false;           // the latest "models" holds a matching element

  bool names_model(const std::string& name) const {
    return name == model || (name.size() > model.size() && name.starts_with(model) && name[model.size()] == '-');
  }

  // Every value, scalar or container, before its level is entered.
  bool value(bool is_array, const std::string* text) {
    if (std::exchange(next_is_models, false)) {
      found = false;
      in_models = is_array;
    }
    if (std::exchange(next_is_name, false)) element_matches = text != nullptr && names_model(*text);
    return true;
  }
  bool open(bool is_array) {
    value(is_array, nullptr);
    if (++depth > kMaxRuntimeJsonDepth) return false;
    if (in_models && depth == 3) element_matches = false;
    return true;
  }

  bool null() { return value(false, nullptr); }
  bool boolean(bool) { return value(false, nullptr); }
  bool number_integer(json::number_integer_t) { return value(false, nullptr); }
  bool number_unsigned(json::number_unsigned_t) { return value(false, nullptr); }
  bool number_float(json::number_float_t, const std::string&) { return value(false, nullptr); }
  bool string(std::string& text) { return value(false, &text); }
  bool binary(json::binary_t&) { return value(false, nullptr); }
  bool start_object(size_t) { return open(false); }
  bool start_array(size_t) { return open(true); }
  bool key(std::string& key) {
    if (depth == 1 && key == "models") next_is_models = true;
    if (in_models && depth == 3 && key == "name") next_is_name = true;
    return true;
  }
  bool end_object() {
    if (in_models && depth == 3 && element_matches) found = true;
    --depth;
    return true;
  }
  bool end_array() {
    if (in_models && depth == 2) in_models = false;
    --depth;
    return true;
  }
  bool parse_error(size_t, const std::string&, const json::exception&) { return false; }
};

}  // namespace

bool lists_model(std::string_view tags, const std::string& model) {
  // The parser takes a NUL for the end of the input.
  if (tags.find('\0') != std::string_view::npos) return false;
  ModelListReader reader{model};
  return json::sax_parse(tags, &reader) && reader.found;
}

}  // namespace larkspur
