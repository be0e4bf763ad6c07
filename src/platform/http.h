#pragma once
// Blocking HTTP on libcurl. Every request is a new client: no connection is
// reused, no proxy is ever used (whatever the environment says), at most 5
// redirects are followed (those that HttpOptions::redirects allows) and a
// connection attempt gives up after 30 s. An answer with status 400 or more
// comes back as an error.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace larkspur {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Which redirects a request follows. A redirect it may not follow fails the
// request with an error that names where it led.
enum class Redirects {
  // Only to the request's own scheme, host and port: a service on loopback
  // cannot send the request, its body or its trust anywhere else.
  SameOrigin,
  // To any host, over https only: the runtime download.
  HttpsOnly,
};

struct HttpOptions {
  // Limit on the whole request, answer included; zero means none.
  std::chrono::milliseconds total_limit{0};
  // Limit on silence: the transfer fails when no byte arrives for this long; zero means none.
  std::chrono::milliseconds idle_limit{0};
  std::chrono::milliseconds connect_limit{std::chrono::seconds(30)};
  Redirects redirects = Redirects::SameOrigin;
  std::string user_agent;  // empty: no User-Agent header of our own
  Headers headers;         // request headers of the caller's own
  // Asked while the request waits (at least about once a second); true ends
  // the request with an error. Empty: never.
  std::function<bool()> give_up;
  // For http_get/http_post: once the final answer's head has arrived, a body
  // that cannot be read whole (over kMaxBodyBytes, cut short, over a time
  // limit) fails the request (false), or the answer comes back with
  // `body_readable` false and an empty body (true).
  bool keep_head_on_body_failure = false;
};

struct HttpResponse {
  long status = 0;
  Headers headers;     // names as the server wrote them; of the last answer after redirects
  std::string body;    // empty for streamed requests
  bool body_readable = true;  // see HttpOptions::keep_head_on_body_failure

  // First header of this name, compared without case.
  const std::string* header(std::string_view name) const;
  // The body as UTF-8 text, decoded by the charset that Content-Type names
  // (decode_text); "" when the body could not be read.
  std::string text() const;
};

// Largest body that http_get/http_post read; more is an error.
inline constexpr size_t kMaxBodyBytes = 10u * 1024u * 1024u;

Result<HttpResponse> http_get(const std::string& url, const HttpOptions& options);
Result<HttpResponse> http_post(const std::string& url, std::string_view body, const HttpOptions& options);

// Streams the body to `on_chunk` as it arrives (no size cap). `on_head` runs
// once, as soon as the final answer's head is complete (before any chunk, and
// also when the body then fails or is empty), with its status and headers; it
// does not run for a status of 400 or more. Returning an error from either
// callback aborts the transfer with that error's text.
struct HttpStream {
  std::function<Status(const HttpResponse& head)> on_head;
  std::function<Status(std::string_view chunk)> on_chunk;
  size_t buffer_size = 0;  // preferred read size; zero for the client's default
};
Result<HttpResponse> http_get_stream(const std::string& url, const HttpOptions& options, const HttpStream& stream);
Result<HttpResponse> http_post_stream(const std::string& url, std::string_view body, const HttpOptions& options,
                                      const HttpStream& stream);

}  // namespace larkspur
