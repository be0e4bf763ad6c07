#pragma once
// What the runtime's model list (the body of GET /api/tags) says.

#include <string>
#include <string_view>

namespace larkspur {

// Whether the list names `model`: the body is a JSON object whose member
// "models" is an array with an object whose member "name" is a text that
// equals `model` or continues it with "-" (a member given twice counts by its
// last value). Read as events, keeping only the name at hand, so a list of any
// width costs no more than its text; a text that is not JSON or nests deeper
// than the runtime's JSON ever does names nothing.
bool lists_model(std::string_view tags, const std::string& model);

}  // namespace larkspur
