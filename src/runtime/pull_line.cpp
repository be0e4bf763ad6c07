/*
 * Turns the runtime's streamed pull reply into lines, and each line into something to show.
 * feed_pull_reply splits arriving chunks at line feeds, keeps an unfinished line in
 * PullReplyLines::pending across calls, and drops any line that grows past kMaxPullLineBytes.
 * parse_pull_line decodes one line as UTF-8, trims it, parses it as bounded JSON and gives it a
 * kind, a message and a percent.
 */
#include "runtime/pull_line.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "platform/bounded_json.h"
#include "platform/utf8.h"
#include "runtime/download.h"

namespace larkspur {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The line without white space at either end; the line is known to be valid UTF-8.
std::string trimmed(const std::u32string& line) {
  // Trimming works on code points, so a multi-byte space such as U+3000 goes whole; the rest is
  // encoded back to UTF-8.
  size_t begin = 0;
  size_t end = line.size();
  while (begin < end && is_white_space(line[begin])) ++begin;
  while (end > begin && is_white_space(line[end - 1])) --end;
  std::string out;
  for (size_t i = begin; i < end; ++i) append_utf8(out, line[i]);
  return out;
}

}  // namespace

PullLine parse_pull_line(std::string_view raw) {
  PullLine result;
  if (raw.ends_with('\r')) raw.remove_suffix(1);
  std::optional<std::u32string> text = decode_utf8(raw);
  // Only bytes that are not UTF-8 give End; blank or unparsable lines keep the default Skip.
  if (!text) {
    result.kind = PullLine::Kind::End;
    return result;
  }
  const std::string line = trimmed(*text);
  if (line.empty()) return result;
  std::optional<nlohmann::json> parsed = parse_bounded_json(line, kMaxRuntimeJsonDepth, kMaxPullLineValues);
  if (!parsed) return result;
  const nlohmann::json& value = *parsed;
  // Any object with "error" is Error, whatever else it holds.
  if (value.is_object() && value.contains("error")) {
    result.kind = PullLine::Kind::Error;
    return result;
  }
  std::string status;
  if (value.is_object() && value.contains("status") && value["status"].is_string()) {
    status = cut_peer_text(value["status"].get_ref<const std::string&>(), kMaxPullStatusCharacters);
  }
  // A total above 0 keeps percent_of from dividing by zero; completed 50 of total 200 gives
  // "Descargando el modelo - 25%".
  const bool sized = value.is_object() && value.contains("total") && value["total"].is_number_unsigned() &&
                     value["total"].get<uint64_t>() > 0 && value.contains("completed") &&
                     value["completed"].is_number_unsigned();
  result.kind = PullLine::Kind::Progress;
  if (sized) {
    result.percent = percent_of(value["completed"].get<uint64_t>(), value["total"].get<uint64_t>());
    result.message = "Descargando el modelo - " + std::to_string(result.percent) + "%";
  } else {
    result.message = "Preparando el modelo (" + status + ")...";
  }
  result.success = status == "success";
  return result;
}

bool feed_pull_reply(PullReplyLines& reply, std::string_view chunk,
                     const std::function<bool(std::string_view line)>& on_line, const std::function<void()>& on_cut) {
  while (!chunk.empty()) {
    const size_t end = chunk.find('\n');
    const std::string_view piece = chunk.substr(0, end);
    chunk.remove_prefix(end == std::string_view::npos ? chunk.size() : end + 1);
    // The bound is checked before appending, so on_cut fires as soon as the line would pass 64
    // KiB, and cutting stays set across chunks.
    if (!reply.cutting && reply.pending.size() + piece.size() > kMaxPullLineBytes) {
      reply.cutting = true;
      reply.pending = std::string();
      on_cut();
    }
    if (!reply.cutting) reply.pending.append(piece);
    if (end == std::string_view::npos) break;
    // The line feed of a cut line ends the drop without calling on_line.
    if (std::exchange(reply.cutting, false)) continue;
    const bool go_on = on_line(reply.pending);
    reply.pending.clear();
    if (!go_on) return false;
  }
  return true;
}

}  // namespace larkspur
