#pragma once
// Programming errors end the process here and nowhere else: the text (and ": "
// plus the cause, when there is one) goes to standard error, then abort.

#include <string_view>

namespace larkspur {

[[noreturn]] void fatal(std::string_view text, std::string_view cause = {});

}  // namespace larkspur
