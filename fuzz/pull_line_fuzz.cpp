// A pull reply, as the runtime (or anything on its port) may send it: cut into
// lines in chunks of every size the input's first byte picks, and each line
// read. The whole input is also read as a model list, and as JSON within a
// small width, each against the same text built whole.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "platform/bounded_json.h"
#include "runtime/model_list.h"
#include "runtime/pull_line.h"

namespace {

using nlohmann::json;

// The values of the text, as the parser meets them: a member given twice is
// built twice, though the tree keeps the last.
size_t values_in(std::string_view text) {
  size_t count = 0;
  (void)json::parse(
      text,
      [&](int, json::parse_event_t event, json&) {
        if (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start ||
            event == json::parse_event_t::value) {
          ++count;
        }
        return true;
      },
      false);
  return count;
}

// The model list as read from the whole tree.
bool tree_lists_model(const json& tags, const std::string& model) {
  if (!tags.is_object() || !tags.contains("models") || !tags["models"].is_array()) return false;
  for (const json& entry : tags["models"]) {
    if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) continue;
    const std::string& name = entry["name"].get_ref<const std::string&>();
    if (name == model || name.starts_with(model + "-")) return true;
  }
  return false;
}

void check_whole(std::string_view input) {
  constexpr size_t kWidth = 16;
  const std::optional<json> tree =
      larkspur::parse_bounded_json(input, larkspur::kMaxRuntimeJsonDepth, std::numeric_limits<size_t>::max());
  if (larkspur::lists_model(input, "m") != (tree && tree_lists_model(*tree, "m"))) __builtin_trap();
  const std::optional<json> narrow = larkspur::parse_bounded_json(input, larkspur::kMaxRuntimeJsonDepth, kWidth);
  const bool fits = tree && values_in(input) <= kWidth;
  if (narrow.has_value() != fits || (narrow && *narrow != *tree)) __builtin_trap();
}

void check_line(std::string_view raw) {
  const larkspur::PullLine line = larkspur::parse_pull_line(raw);
  // The percentage shown on the page stays a percentage.
  if (line.percent < -1 || line.percent > 100) __builtin_trap();
  if (line.kind != larkspur::PullLine::Kind::Progress && !line.message.empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  check_line(input);
  check_whole(input);
  if (input.empty()) return 0;
  const size_t chunk = 1 + static_cast<unsigned char>(input[0]);
  input.remove_prefix(1);
  larkspur::PullReplyLines reply;
  auto on_line = [](std::string_view line) {
    if (line.size() > larkspur::kMaxPullLineBytes || line.find('\n') != std::string_view::npos) __builtin_trap();
    check_line(line);
    return true;
  };
  while (!input.empty()) {
    const std::string_view piece = input.substr(0, chunk);
    input.remove_prefix(piece.size());
    larkspur::feed_pull_reply(reply, piece, on_line, [] {});
    if (reply.pending.size() > larkspur::kMaxPullLineBytes) __builtin_trap();
  }
  return 0;
}
