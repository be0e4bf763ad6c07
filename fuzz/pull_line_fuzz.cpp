// A pull reply, as the runtime (or anything on its port) may send it: cut into
// lines in chunks of every size the input's first byte picks, and each line read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/pull_line.h"

namespace {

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
