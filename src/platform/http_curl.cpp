#include <curl/curl.h>

#include <memory>
#include <optional>

#include "platform/charset.h"
#include "platform/http.h"
#include "platform/utf8.h"

namespace larkspur {

namespace {

const char* reason_phrase(long status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return nullptr;
  }
}

std::string status_error(long status, const std::string& url) {
  std::string text = "HTTP status " + std::to_string(status);
  if (const char* phrase = reason_phrase(status)) {
    text += ' ';
    text += phrase;
  }
  return text + " for url (" + url + ")";
}

void ensure_curl_initialised() {
  // Thread-safe once: curl_global_init itself is not.
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)initialised;
}

// Scheme, host and port of a URL, as curl reads it (default port filled in,
// scheme and host in lower case), and the URL itself; a `reference` (a
// Location), when given, is resolved against `base`.
struct Place {
  std::string url, scheme, host, port;
  bool same_origin(const Place& other) const {
    return scheme == other.scheme && host == other.host && port == other.port;
  }
};

std::optional<Place> place_of(const std::string& base, const std::string& reference) {
  struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
  };
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  // As curl reads a Location it follows: spaces and other bytes encoded, any scheme.
  constexpr unsigned int kAsFollowed = CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_NON_SUPPORT_SCHEME;
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      (!reference.empty() && curl_url_set(url.get(), CURLUPART_URL, reference.c_str(), kAsFollowed) != CURLUE_OK)) {
    return std::nullopt;
  }
  auto part = [&](CURLUPart which, unsigned int flags) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(url.get(), which, &text, flags) != CURLUE_OK) return std::nullopt;
    std::string copy = text;
    curl_free(text);
    return copy;
  };
  std::optional<std::string> full = part(CURLUPART_URL, 0), scheme = part(CURLUPART_SCHEME, 0),
                             host = part(CURLUPART_HOST, 0), port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!full || !scheme || !host || !port) return std::nullopt;
  return Place{*full, ascii_lower(*scheme), ascii_lower(*host), *port};
}

struct Transfer {
  CURL* curl = nullptr;
  const HttpStream* stream = nullptr;  // null: collect the body
  Redirects redirects = Redirects::SameOrigin;
  std::string url;  // as the caller asked for it
  HttpResponse response;
  // The final answer's head (status line and headers) has arrived whole.
  bool final_head = false;
  bool head_delivered = false;
  // Why a callback stopped the transfer; curl itself only says "write error".
  std::optional<std::string> stop_reason;
  bool stopped_on_status = false;
  const std::function<bool()>* give_up = nullptr;
  // Silence watch: the last time a byte moved either way.
  std::chrono::milliseconds idle_limit{0};
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  curl_off_t bytes_seen = 0;

  long current_status() const {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

  bool deliver_head() {
    head_delivered = true;
    response.status = current_status();
    if (!stream->on_head) return true;
    Status ok = stream->on_head(response);
    if (!ok) stop_reason = ok.error();
    return ok.ok();
  }
};

// Whether the head just ended is the last one: not an interim 1xx, and not a
// redirect that curl goes on to follow.
bool ends_transfer_head(long status, const HttpResponse& response) {
  if (status < 200) return false;
  if (status < 300 || status >= 400) return true;
  const std::string* location = response.header("Location");
  return location == nullptr || location->empty();
}

std::string url_of(const Transfer* transfer) {
  const char* url = nullptr;
  curl_easy_getinfo(transfer->curl, CURLINFO_EFFECTIVE_URL, &url);
  return url != nullptr ? url : "";
}

// Whether the redirect that the head just ended asks for may be followed;
// otherwise why not, as the request's error.
std::optional<std::string> refused_redirect(const Transfer* transfer, const std::string& location) {
  const std::optional<Place> target = place_of(url_of(transfer), location);
  const std::optional<Place> origin = place_of(transfer->url, "");
  if (target && origin) {
    if (transfer->redirects == Redirects::SameOrigin && target->same_origin(*origin)) return std::nullopt;
    if (transfer->redirects == Redirects::HttpsOnly && target->scheme == "https") return std::nullopt;
  }
  // The address is the peer's own text.
  const std::string named = inert_peer_text(cut_peer_text(target ? target->url : location, 200));
  const char* rule = transfer->redirects == Redirects::SameOrigin ? "another origin" : "not https";
  return "redirect to " + named + " refused (" + rule + ") for url (" + transfer->url + ")";
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  Headers& headers = transfer->response.headers;
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect or an interim 1xx): keep only the last one's headers.
    headers.clear();
    transfer->final_head = false;
  } else if (line.empty()) {
    const long status = transfer->current_status();
    transfer->final_head = ends_transfer_head(status, transfer->response);
    if (!transfer->final_head && status >= 300) {
      transfer->stop_reason = refused_redirect(transfer, *transfer->response.header("Location"));
      if (transfer->stop_reason) return 0;
    }
    // A stream learns of its answer before the body: a body that then fails still follows a known head.
    if (transfer->final_head && transfer->stream != nullptr && !transfer->head_delivered && status < 400 &&
        !transfer->deliver_head()) {
      return 0;
    }
  } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    if (!headers.empty()) {
      const size_t start = line.find_first_not_of(" \t");
      headers.back().second += ' ';
      headers.back().second += line.substr(start);
    }
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    const size_t start = value.find_first_not_of(" \t");
    value = start == std::string_view::npos ? std::string_view() : value.substr(start);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (transfer->current_status() >= 400) {
    // The caller gets the status as the error; the body of the answer is not read.
    transfer->stopped_on_status = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (transfer->stream == nullptr) {
    if (transfer->response.body.size() + length > kMaxBodyBytes) {
      transfer->stop_reason =
          "response body larger than " + std::to_string(kMaxBodyBytes) + " bytes for url (" + url_of(transfer) + ")";
      return CURL_WRITEFUNC_ERROR;
    }
    transfer->response.body.append(data, length);
    return length;
  }
  if (!transfer->head_delivered && !transfer->deliver_head()) return CURL_WRITEFUNC_ERROR;
  Status ok = transfer->stream->on_chunk(std::string_view(data, length));
  if (!ok) {
    transfer->stop_reason = ok.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

int on_progress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto* transfer = static_cast<Transfer*>(user);
  if (*transfer->give_up && (*transfer->give_up)()) {
    transfer->stop_reason = "request given up by its caller for url (" + url_of(transfer) + ")";
    return 1;
  }
  if (transfer->idle_limit.count() == 0) return 0;
  const auto now = std::chrono::steady_clock::now();
  if (downloaded + uploaded != transfer->bytes_seen) {
    transfer->bytes_seen = downloaded + uploaded;
    transfer->last_activity = now;
    return 0;
  }
  if (now - transfer->last_activity < transfer->idle_limit) return 0;
  transfer->stop_reason = "Timeout was reached: no data for " + std::to_string(transfer->idle_limit.count()) +
                          " ms for url (" + url_of(transfer) + ")";
  return 1;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

Result<HttpResponse> perform(const std::string& url, const std::string_view* post_body, const HttpOptions& options,
                             const HttpStream* stream) {
  ensure_curl_initialised();
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return fail("could not create an HTTP client for url (" + url + ")");
  CURL* curl = handle.get();

  Transfer transfer;
  transfer.curl = curl;
  transfer.stream = stream;
  transfer.redirects = options.redirects;
  transfer.url = url;
  char detail[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  for (const auto& [name, value] : options.headers) {
    // "Name;" is curl's way to send a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* extended = curl_slist_append(header_list.get(), line.c_str());
    if (extended == nullptr) return fail("could not build the request headers for url (" + url + ")");
    (void)header_list.release();
    header_list.reset(extended);
  }

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // An empty proxy plus "no proxy for any host": environment variables never apply.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // The head of each redirect is judged before curl follows it (refused_redirect); this is a second fence.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR,
                   options.redirects == Redirects::HttpsOnly ? "https" : "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_limit.count()));
  if (options.total_limit.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_limit.count()));
  }
  transfer.give_up = &options.give_up;
  if (options.idle_limit.count() > 0 || options.give_up) {
    // curl's own low-speed check averages over several seconds; this one
    // looks at the byte counts, which curl reports at least once a second.
    transfer.idle_limit = options.idle_limit;
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }
  if (!options.user_agent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str());
  if (header_list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.get());
  if (post_body != nullptr) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
    // Never a null pointer here: curl would then read the body from stdin.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post_body->empty() ? "" : post_body->data());
  }
  if (stream != nullptr && stream->buffer_size > 0) {
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(stream->buffer_size));
  }
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

  const CURLcode code = curl_easy_perform(curl);
  const long status = transfer.current_status();
  if (status >= 400 && (transfer.stopped_on_status || code == CURLE_OK || transfer.final_head)) {
    return fail(status_error(status, url));
  }
  transfer.response.status = status;
  if (transfer.stop_reason || code != CURLE_OK) {
    if (options.keep_head_on_body_failure && stream == nullptr && transfer.final_head) {
      transfer.response.body.clear();
      transfer.response.body_readable = false;
      return std::move(transfer.response);
    }
    if (transfer.stop_reason) return fail(*transfer.stop_reason);
    std::string text = curl_easy_strerror(code);
    // curl's detail may quote what the peer sent.
    if (detail[0] != '\0') text += ": " + inert_peer_text(detail);
    return fail(text + " for url (" + url + ")");
  }
  // An empty body never reaches on_body; the head still goes out once.
  if (stream != nullptr && !transfer.head_delivered && !transfer.deliver_head()) {
    return fail(*transfer.stop_reason);
  }
  return std::move(transfer.response);
}

}  // namespace

const std::string* HttpResponse::header(std::string_view name) const {
  const std::string wanted = ascii_lower(name);
  for (const auto& [key, value] : headers) {
    if (ascii_lower(key) == wanted) return &value;
  }
  return nullptr;
}

std::string HttpResponse::text() const {
  if (!body_readable) return "";
  const std::string* type = header("Content-Type");
  return decode_text(body, type != nullptr ? content_type_charset(*type) : std::string());
}

Result<HttpResponse> http_get(const std::string& url, const HttpOptions& options) {
  return perform(url, nullptr, options, nullptr);
}

Result<HttpResponse> http_post(const std::string& url, std::string_view body, const HttpOptions& options) {
  return perform(url, &body, options, nullptr);
}

Result<HttpResponse> http_get_stream(const std::string& url, const HttpOptions& options, const HttpStream& stream) {
  return perform(url, nullptr, options, &stream);
}

Result<HttpResponse> http_post_stream(const std::string& url, std::string_view body, const HttpOptions& options,
                                      const HttpStream& stream) {
  return perform(url, &body, options, &stream);
}

}  // namespace larkspur
