/*
 * Parses the built-in configuration text into AppConfig with a strict hand-written JSON reader and
 * serves the result once per process, together with the data directory derived from it.
 * ConfigReader walks the text with a single position. Records go through read_struct, which
 * accepts an object with named fields or an array holding the fields in order, and skips unknown
 * object keys. Only the first error is kept, with its line and column, and is returned as a Result
 * failure. app_config_or_fatal turns that failure into a fatal exit, and app_config caches the
 * parsed value in a function-local static.
 */
#include "core/config.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>

#include "platform/fatal.h"
#include "platform/utf8.h"

namespace larkspur {

// Parsed by app_config on first use. Its shape must satisfy read_config: productName, dataDirName
// and ollamaTiers are required, and extraModels may be left out.
const std::string_view kBuiltInConfig = R"({
  "productName": "Larkspur",
  "dataDirName": "Larkspur",
  "ollamaTiers": [
    {
      "maxRamGb": 0,
      "model": "hf.co/bartowski/Qwen2.5-Coder-7B-Instruct-GGUF:Q4_K_M"
    }
  ],
  "extraModels": []
}
)";

namespace {

// A strict reader for exactly the shape of AppConfig. Every parse step
// returns false after recording the first error; nothing throws.
class ConfigReader {
 public:
  // Holds only a view, so the text must outlive the reader; pos_ and error_ are never reset, so
  // each reader serves one read().
  explicit ConfigReader(std::string_view text) : text_(text) {}

  Result<AppConfig> read() {
    AppConfig config;
    skip_space();
    // Every false return in the reader records an error first, so error_ holds a value here.
    if (!read_config(config)) return fail(*error_);
    skip_space();
    // Only whitespace may follow the top-level value; "{...} x" fails here.
    if (pos_ < text_.size()) {
      error_at(pos_, "trailing characters");
      return fail(*error_);
    }
    return config;
  }

 private:
  // Deeper nesting than this is refused instead of exhausting the stack.
  static constexpr int kMaxDepth = 128;

  enum class Kind { Null, Boolean, Number, String, Array, Object, Invalid };

  bool error_at(size_t at, const std::string& what) {
    if (error_) return false;
    size_t line = 1, column = 1;
    for (size_t i = 0; i < at && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    error_ = what + " at line " + std::to_string(line) + " column " + std::to_string(column);
    return false;
  }
  bool syntax_error(const std::string& what) { return error_at(pos_, "syntax error: " + what); }

  // The four JSON whitespace characters only.
  void skip_space() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }
  bool at_end() const { return pos_ >= text_.size(); }
  // Returns '\0' at the end so callers can compare without a bounds check; '\0' matches no case
  // they test.
  char peek() const { return at_end() ? '\0' : text_[pos_]; }

  bool expect(char c) {
    skip_space();
    if (at_end()) return syntax_error("unexpected end of text, expected '" + std::string(1, c) + "'");
    if (text_[pos_] != c) return syntax_error("expected '" + std::string(1, c) + "'");
    ++pos_;
    return true;
  }

  // Decides from the first byte; a literal is checked in full, so "nul" is Invalid. A number is
  // claimed on '-' or a digit, and read_number checks the rest.
  Kind peek_kind() {
    skip_space();
    switch (peek()) {
      case 'n': return text_.substr(pos_).starts_with("null") ? Kind::Null : Kind::Invalid;
      case 't': return text_.substr(pos_).starts_with("true") ? Kind::Boolean : Kind::Invalid;
      case 'f': return text_.substr(pos_).starts_with("false") ? Kind::Boolean : Kind::Invalid;
      case '"': return Kind::String;
      case '[': return Kind::Array;
      case '{': return Kind::Object;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return Kind::Number;
        return Kind::Invalid;
    }
  }

  static const char* kind_name(Kind kind) {
    switch (kind) {
      case Kind::Null: return "null";
      case Kind::Boolean: return "boolean";
      case Kind::Number: return "number";
      case Kind::String: return "string";
      case Kind::Array: return "array";
      case Kind::Object: return "object";
      case Kind::Invalid: break;
    }
    return "value";
  }

  // Checks the kind of the next value; `expected` names what was wanted.
  bool want(Kind kind, const std::string& expected) {
    const Kind found = peek_kind();
    if (found == Kind::Invalid) {
      return syntax_error(at_end() ? "unexpected end of text, expected a value" : "expected a value");
    }
    if (found != kind) return error_at(pos_, std::string("invalid type: ") + kind_name(found) + ", expected " + expected);
    return true;
  }

  // substr clamps at the end, so a short remainder just mismatches.
  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return syntax_error("expected a value");
    pos_ += word.size();
    return true;
  }

  // Four hex digits of either case, most significant first: "00e9" gives 0xE9.
  bool read_hex4(uint32_t& out) {
    if (pos_ + 4 > text_.size()) return syntax_error("unexpected end of text in \\u escape");
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text_[pos_++];
      out <<= 4;
      if (c >= '0' && c <= '9') out |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') out |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') out |= static_cast<uint32_t>(c - 'A' + 10);
      else return syntax_error("invalid \\u escape");
    }
    return true;
  }

  // At an opening quote.
  bool read_string(std::string& out) {
    const size_t start = pos_;
    ++pos_;
    out.clear();
    for (;;) {
      if (at_end()) return syntax_error("unexpected end of text in a string");
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        break;
      }
      if (static_cast<unsigned char>(c) < 0x20) return syntax_error("control character in a string");
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      ++pos_;
      if (at_end()) return syntax_error("unexpected end of text in a string");
      const char escape = text_[pos_++];
      switch (escape) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t point = 0;
          if (!read_hex4(point)) return false;
          if (point >= 0xDC00 && point <= 0xDFFF) return syntax_error("lone surrogate in \\u escape");
          if (point >= 0xD800 && point <= 0xDBFF) {
            uint32_t low = 0;
            if (text_.substr(pos_, 2) != "\\u") return syntax_error("lone surrogate in \\u escape");
            pos_ += 2;
            if (!read_hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return syntax_error("lone surrogate in \\u escape");
            point = 0x10000 + ((point - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, point);
          break;
        }
        default:
          // Steps back so the error column points at the escape letter.
          --pos_;
          return syntax_error("invalid escape");
      }
    }
    // Checks the decoded whole, catching raw invalid bytes as well as escaped ones, and reports at
    // the opening quote.
    if (!decode_utf8(out)) return error_at(start, "syntax error: invalid UTF-8 in a string");
    return true;
  }

  // The value of a JSON number beyond a double's range, as rounding to the
  // nearest gives it: an infinity when too large, a zero when too small, each
  // with the number's sign.
  static double beyond_range(std::string_view number) {
    // Reached only when from_chars reports out of range. Example: "1.5e400" has its first digit at
    // power 0, plus 400, giving +infinity; "0.001e-400" gives -3 - 400 = -403, so zero.
    const bool negative = number.starts_with('-');
    if (negative) number.remove_prefix(1);
    const size_t exponent_at = std::min(number.find_first_of("eE"), number.size());
    const std::string_view digits = number.substr(0, exponent_at);
    const size_t point = std::min(digits.find('.'), digits.size());
    const size_t first = digits.find_first_not_of("0.");
    bool large = false;
    if (first != std::string_view::npos) {
      // The power of ten of the first digit that is not zero, plus the exponent.
      int64_t power = first < point ? static_cast<int64_t>(point - first) - 1 : -static_cast<int64_t>(first - point);
      // The position past 'e' is clamped to the end, so a number without an exponent reads an
      // exponent of 0.
      std::string_view exponent = number.substr(std::min(exponent_at + 1, number.size()));
      const bool exponent_negative = exponent.starts_with('-');
      if (exponent.starts_with('-') || exponent.starts_with('+')) exponent.remove_prefix(1);
      int64_t value = 0;
      for (char c : exponent) {
        // Far past any double's range already; the bound keeps the sum from overflowing.
        if (value >= 1'000'000'000'000) break;
        value = value * 10 + (c - '0');
      }
      power += exponent_negative ? -value : value;
      large = power >= 0;
    }
    const double magnitude = large ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -magnitude : magnitude;
  }

  // At a '-' or digit: the JSON number grammar, then its double value when
  // `out` asks for it. Any number is accepted; see beyond_range.
  bool read_number(double* out) {
    // Grammar: an optional minus, then "0" or a run of digits, an optional fraction and an
    // optional exponent. After a leading zero no more digits are read, so in "01" the '1' is left
    // for the caller to refuse. A null out only validates, as skip_value needs.
    const size_t start = pos_;
    auto digits = [&] {
      const size_t from = pos_;
      while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    if (peek() == '-') ++pos_;
    if (peek() == '0') {
      ++pos_;
    } else if (digits() == 0) {
      return syntax_error("invalid number");
    }
    if (peek() == '.') {
      ++pos_;
      if (digits() == 0) return syntax_error("invalid number");
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (digits() == 0) return syntax_error("invalid number");
    }
    if (out == nullptr) return true;
    const std::string_view number = text_.substr(start, pos_ - start);
    // Only an out-of-range result is replaced; any other outcome keeps what from_chars wrote.
    if (std::from_chars(number.data(), number.data() + number.size(), *out).ec == std::errc::result_out_of_range) {
      *out = beyond_range(number);
    }
    return true;
  }

  // Depth starts at 1 for an unknown field's value and grows per nested array or object; past 128
  // the reader refuses instead of recursing.
  bool skip_value(int depth) {
    if (depth > kMaxDepth) return syntax_error("nesting too deep");
    std::string ignored_text;
    switch (peek_kind()) {
      case Kind::Null: return literal("null");
      case Kind::Boolean: return literal(peek() == 't' ? "true" : "false");
      case Kind::Number: return read_number(nullptr);
      case Kind::String: return read_string(ignored_text);
      case Kind::Array:
        return read_elements([&](size_t) { return skip_value(depth + 1); });
      case Kind::Object:
        return read_members([&](const std::string&, size_t) { return skip_value(depth + 1); });
      case Kind::Invalid: break;
    }
    return syntax_error(at_end() ? "unexpected end of text, expected a value" : "expected a value");
  }

  // At '[': calls `element(index)` positioned at each element's value.
  template <class F>
  bool read_elements(F&& element) {
    // Precondition: pos_ at '['. An empty array never calls element. "[1,]" fails because the
    // element read after the comma meets ']' instead of a value.
    ++pos_;
    skip_space();
    if (peek() == ']') {
      ++pos_;
      return true;
    }
    for (size_t index = 0;; ++index) {
      if (!element(index)) return false;
      skip_space();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      return syntax_error(at_end() ? "unexpected end of text in an array" : "expected ',' or ']'");
    }
  }

  // At '{': calls `member(key, key_position)` positioned at each member's value.
  template <class F>
  bool read_members(F&& member) {
    // Precondition: pos_ at '{'. Keys are compared after their escapes are decoded.
    ++pos_;
    skip_space();
    if (peek() == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_space();
      if (peek() != '"') return syntax_error(at_end() ? "unexpected end of text in an object" : "expected a key");
      const size_t key_at = pos_;
      std::string key;
      if (!read_string(key)) return false;
      if (!expect(':')) return false;
      skip_space();
      if (!member(key, key_at)) return false;
      skip_space();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      return syntax_error(at_end() ? "unexpected end of text in an object" : "expected ',' or '}'");
    }
  }

  bool read_text_field(std::string& out, const std::string& key) {
    // want runs first, so a wrong kind reads like "invalid type: number, expected a string for
    // `productName`".
    return want(Kind::String, "a string for `" + key + "`") && read_string(out);
  }

  bool read_text_list(std::vector<std::string>& out, const std::string& key) {
    if (!want(Kind::Array, "a list of strings for `" + key + "`")) return false;
    return read_elements([&](size_t) {
      std::string item;
      if (!read_text_field(item, key)) return false;
      out.push_back(std::move(item));
      return true;
    });
  }

  // One field of a record: its key and how its value is read.
  struct Field {
    const char* key;
    std::function<bool()> read;
  };

  // A record in either of its forms: an object naming each field once, or an
  // array holding the fields in order. The first `required` fields must be there.
  bool read_struct(const std::string& name, const std::vector<Field>& fields, size_t required) {
    const Kind kind = peek_kind();
    const size_t start = pos_;
    if (kind == Kind::Array) {
      size_t count = 0;
      const bool ok = read_elements([&](size_t index) {
        count = index + 1;
        // Extra elements are still parsed so that syntax errors come first; the count check then
        // refuses them.
        return index < fields.size() ? fields[index].read() : skip_value(1);
      });
      if (!ok) return false;
      // Example: ["A","B"] for AppConfig has count 2, below 3, giving "invalid length 2, expected
      // struct AppConfig with 4 elements".
      if (count < required || count > fields.size()) {
        return error_at(start, "invalid length " + std::to_string(count) + ", expected struct " + name + " with " +
                                   std::to_string(fields.size()) + " elements");
      }
      return true;
    }
    // The kind is neither array nor object here, so want only builds the type error.
    if (kind != Kind::Object) return want(Kind::Object, "struct " + name);
    std::vector<bool> seen(fields.size(), false);
    const bool ok = read_members([&](const std::string& key, size_t key_at) {
      for (size_t k = 0; k < fields.size(); ++k) {
        if (key != fields[k].key) continue;
        if (seen[k]) return error_at(key_at, "duplicate field `" + key + "`");
        seen[k] = true;
        return fields[k].read();
      }
      return skip_value(1);
    });
    if (!ok) return false;
    for (size_t k = 0; k < required; ++k) {
      // Reported at the position after the closing brace.
      if (!seen[k]) return error_at(pos_, std::string("missing field `") + fields[k].key + "` in struct " + name);
    }
    return true;
  }

  bool read_tier(Tier& tier) {
    const auto read_ram = [&] {
      // Any JSON number is accepted, including ones beyond double range, which beyond_range turns
      // into an infinity or a zero.
      return want(Kind::Number, "a number for `maxRamGb`") && read_number(&tier.maxRamGb);
    };
    return read_struct("Tier", {{"maxRamGb", read_ram}, {"model", [&] { return read_text_field(tier.model, "model"); }}},
                       2);
  }

  bool read_tiers(std::vector<Tier>& out) {
    if (!want(Kind::Array, "a list of struct Tier for `ollamaTiers`")) return false;
    return read_elements([&](size_t) {
      Tier tier;
      if (!read_tier(tier)) return false;
      out.push_back(std::move(tier));
      return true;
    });
  }

  // extraModels may be left out; the other fields may not.
  bool read_config(AppConfig& config) {
    // This order fixes each field's position in the array form; the first three are required.
    return read_struct("AppConfig",
                       {{"productName", [&] { return read_text_field(config.productName, "productName"); }},
                        {"dataDirName", [&] { return read_text_field(config.dataDirName, "dataDirName"); }},
                        {"ollamaTiers", [&] { return read_tiers(config.ollamaTiers); }},
                        {"extraModels", [&] { return read_text_list(config.extraModels, "extraModels"); }}},
                       3);
  }

  std::string_view text_;
  size_t pos_ = 0;
  std::optional<std::string> error_;
};

}  // namespace

Result<AppConfig> load_app_config(std::string_view text) { return ConfigReader(text).read(); }

AppConfig app_config_or_fatal(std::string_view text) {
  Result<AppConfig> loaded = load_app_config(text);
  // Any parse error ends in fatal with the reader's message; no partial config is returned.
  if (!loaded) fatal("appconfig.json invalido", loaded.error());
  return std::move(loaded).value();
}

const AppConfig& app_config() {
  // Read once; callers arriving during the first read wait for it.
  static const AppConfig config = app_config_or_fatal(kBuiltInConfig);
  // The reference stays valid for the life of the process.
  return config;
}

std::filesystem::path data_dir() {
  const char* home = std::getenv("HOME");
  // HOME is used only when it is set and valid UTF-8; otherwise the path is relative to the
  // current directory.
  std::string path = (home != nullptr && decode_utf8(home)) ? std::string(home) : std::string(".");
  for (std::string_view component : {std::string_view("Library"), std::string_view("Application Support"),
                                     std::string_view(app_config().dataDirName)}) {
    // A separator is added only when the path does not already end in one: HOME "/home/x/" gives
    // "/home/x/Library/Application Support/{dataDirName}".
    if (!path.empty() && path.back() != '/') path += '/';
    path += component;
  }
  return path;
}

}  // namespace larkspur
