#pragma once
// Paths and bytes shown as text: invalid UTF-8 becomes U+FFFD.

#include <filesystem>
#include <string>
#include <string_view>

namespace larkspur {

// Each ill-formed sequence (its longest valid-looking start, at least one
// byte) becomes one U+FFFD; everything else is kept.
std::string lossy_utf8(std::string_view bytes);

std::string path_text(const std::filesystem::path& path);

}  // namespace larkspur
