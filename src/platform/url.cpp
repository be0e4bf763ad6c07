#include "platform/url.h"

#include <curl/curl.h>

#include <memory>

#include "platform/process.h"

namespace larkspur {

namespace {

// The one platform choice of this file.
#ifdef __APPLE__
constexpr const char* kUrlOpener = "open";
#else
constexpr const char* kUrlOpener = "xdg-open";
#endif

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

}  // namespace

Status check_url(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return fail(curl_url_strerror(CURLUE_OUT_OF_MEMORY));
  // Copied so that the parser sees a terminated text.
  const std::string text(url);
  const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0);
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  return {};
}

Status open_url(const std::string& url) {
  SpawnOptions options;
  options.program = kUrlOpener;
  options.args = {url};
  return spawn_detached(options);
}

}  // namespace larkspur
