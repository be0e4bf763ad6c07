#pragma once
// Web addresses: checking one with a real URL parser, and handing one to the
// system's URL opener.

#include <string>
#include <string_view>

#include "platform/result.h"

namespace larkspur {

// An absolute URL with a scheme the HTTP client supports; the error is the parser's text.
Status check_url(std::string_view url);

// Starts the system's URL opener with the address and does not wait for it;
// the error is the system's text for a failed start.
Status open_url(const std::string& url);

}  // namespace larkspur
