/*
 * Checks http_get, http_post and their streaming forms against loopback peers: httplib servers
 * with fixed routes, a raw server that sends a hand-written response, and bare listeners that
 * never answer. The tests cover statuses (400 and above become errors that name the status and the
 * URL), header lookup without regard to case, redirects (at most five, and only where the
 * Redirects policy allows), the 10 MiB body cap and streaming past it, the order and stopping of
 * stream callbacks, keeping the head when only the body fails, ignoring proxy variables, and the
 * total, connect and idle limits and the caller's give_up.
 */
#include "platform/http.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <vector>

#include "platform/loopback.h"
#include "support/loopback_server.h"
#include "support/raw_server.h"
#include "support/sockets.h"

namespace larkspur {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;

// A 10 s total limit turns a hang into a failed test rather than a stalled run.
HttpOptions bounded() {
  HttpOptions options;
  options.total_limit = 10s;
  return options;
}

// Each test gets a fresh server; SetUp registers every route and only then starts it.
class Http : public ::testing::Test {
 protected:
  LoopbackServer local;

  void SetUp() override {
    local.server.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Test", "yes");
      res.set_content("hello", "text/plain");
    });
    local.server.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    // The status comes from the path's digits. The body is sent as well, yet the expected error
    // text holds only the status and the URL.
    local.server.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content("error body", "text/plain");
    });
    // Echoes the body, Content-Type, X-Key and User-Agent joined by '|', with "(none)" when no
    // User-Agent arrived, so the test can see whether one was sent.
    local.server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body + "|" + req.get_header_value("Content-Type") + "|" + req.get_header_value("X-Key") +
                          "|" + (req.has_header("User-Agent") ? req.get_header_value("User-Agent") : "(none)"),
                      "text/plain");
    });
    // /hop/N answers with a 302 to /hop/N-1 carrying X-Hop and a body, and /hop/0 answers
    // "arrived" with X-Final. So /hop/5 takes five redirects and /hop/6 takes six.
    local.server.Get(R"(/hop/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      const int left = std::stoi(req.matches[1]);
      if (left == 0) {
        res.set_header("X-Final", "1");
        res.set_content("arrived", "text/plain");
        return;
      }
      res.set_header("X-Hop", std::to_string(left));
      res.set_content("hop body", "text/plain");
      res.set_redirect(local.url("/hop/" + std::to_string(left - 1)), 302);
    });
    // Redirects to itself, so only the redirect limit can end it.
    local.server.Get("/loop", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(local.url("/loop"), 301);
    });
    local.server.Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1]), 'z'), "application/octet-stream");
    });
    local.server.Get("/lines", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Stream", "on");
      // offset is the number of bytes sent so far. Each line is padded to 9 characters plus '\n',
      // which is 10 bytes, so offsets 0, 10 and 20 send n = 0, 1 and 2, and offset 30 ends the
      // body.
      res.set_chunked_content_provider("application/x-ndjson", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= 30) {
          sink.done();
          return true;
        }
        std::string line = "{\"n\":" + std::to_string(offset / 10) + "}";
        line.resize(9, ' ');
        line += '\n';
        sink.write(line.data(), line.size());
        return true;
      });
    });
    // Fails the fixture at once if the server could not bind, before any test runs.
    ASSERT_TRUE(local.bound());
    local.start();
  }
};

TEST_F(Http, StatusesBodiesAndHeaders) {
  Result<HttpResponse> hello = http_get(local.url("/hello"), bounded());
  ASSERT_TRUE(hello.ok()) << hello.error();
  EXPECT_EQ(hello->status, 200);
  EXPECT_EQ(hello->body, "hello");
  // header() matches names in any case and returns nullptr for an absent header.
  ASSERT_NE(hello->header("x-test"), nullptr);
  EXPECT_EQ(*hello->header("X-TEST"), "yes");
  EXPECT_EQ(hello->header("X-Absent"), nullptr);

  Result<HttpResponse> empty = http_get(local.url("/empty"), bounded());
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(empty->status, 204);
  EXPECT_EQ(empty->body, "");
}

TEST_F(Http, StatusFromFourHundredIsAnErrorNamingStatusAndUrl) {
  // 418 has no reason phrase in the expected text, while the other statuses do.
  const std::vector<std::pair<int, std::string>> cases = {
      {400, "HTTP status 400 Bad Request"},
      {404, "HTTP status 404 Not Found"},
      {418, "HTTP status 418"},
      {500, "HTTP status 500 Internal Server Error"},
      {503, "HTTP status 503 Service Unavailable"},
  };
  for (const auto& [status, text] : cases) {
    const std::string url = local.url("/status/" + std::to_string(status));
    Result<HttpResponse> got = http_get(url, bounded());
    ASSERT_FALSE(got.ok()) << status;
    EXPECT_EQ(got.error(), text + " for url (" + url + ")");
  }
  // 399 is below the error threshold, so it comes back as an ordinary response.
  Result<HttpResponse> below = http_get(local.url("/status/399"), bounded());
  ASSERT_TRUE(below.ok()) << below.error();
  EXPECT_EQ(below->status, 399);
}

TEST_F(Http, PostSendsBodyAndHeadersAndNoUserAgentUnlessAsked) {
  HttpOptions options = bounded();
  options.headers = {{"Content-Type", "application/json"}, {"X-Key", "k1"}};
  Result<HttpResponse> plain = http_post(local.url("/echo"), R"({"a":1})", options);
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(plain->body, R"({"a":1}|application/json|k1|(none))");

  options.user_agent = "larkspur-test/1";
  // An empty string_view sends an empty body; the headers from the first call still apply.
  Result<HttpResponse> named = http_post(local.url("/echo"), std::string_view(), options);
  ASSERT_TRUE(named.ok()) << named.error();
  EXPECT_EQ(named->body, "|application/json|k1|larkspur-test/1");
}

TEST_F(Http, FollowsFiveRedirectsKeepingTheLastAnswersHeaders) {
  Result<HttpResponse> five = http_get(local.url("/hop/5"), bounded());
  ASSERT_TRUE(five.ok()) << five.error();
  EXPECT_EQ(five->status, 200);
  EXPECT_EQ(five->body, "arrived");
  EXPECT_NE(five->header("X-Final"), nullptr);
  // Only the final answer's headers remain; X-Hop and Location from the intermediate hops are
  // gone.
  EXPECT_EQ(five->header("X-Hop"), nullptr);
  EXPECT_EQ(five->header("Location"), nullptr);

  for (const char* path : {"/hop/6", "/loop"}) {
    // Finishing well under the 10 s total limit shows the refusal comes from counting redirects,
    // not from the timeout.
    const auto started = std::chrono::steady_clock::now();
    Result<HttpResponse> refused = http_get(local.url(path), bounded());
    ASSERT_FALSE(refused.ok()) << path;
    EXPECT_NE(refused.error().find("redirect"), std::string::npos) << refused.error();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
}

// A redirect leads only where the request's policy allows; a refused one is an
// error naming it, and the place it named is never asked.
TEST_F(Http, RedirectsGoOnlyWhereThePolicyAllows) {
  // Counts requests that reach the other server; the policy has to keep this at zero.
  std::atomic<int> elsewhere_asked{0};
  LoopbackServer elsewhere([&](httplib::Server& s) {
    s.Get("/landed", [&](const httplib::Request&, httplib::Response& res) {
      ++elsewhere_asked;
      res.set_content("landed", "text/plain");
    });
  });
  // Redirects to whatever the "to" query parameter holds.
  local.server.Get("/go", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(req.get_param_value("to"), 302);
  });
  const std::string port = std::to_string(local.port()), other = std::to_string(elsewhere.port());
  const struct Row {
    Redirects policy;
    std::string location;
    bool followed;  // to "/hello" on this server
  } rows[] = {
      {Redirects::SameOrigin, "/hello", true},
      {Redirects::SameOrigin, local.url("/hello"), true},
      {Redirects::SameOrigin, "HTTP://127.0.0.1:" + port + "/hello", true},
      {Redirects::SameOrigin, elsewhere.url("/landed"), false},
      {Redirects::SameOrigin, "//127.0.0.1:" + other + "/landed", false},
      {Redirects::SameOrigin, "http://127.0.0.1:" + port + "@127.0.0.1:" + other + "/landed", false},
      {Redirects::SameOrigin, "http://localhost:" + port + "/hello", false},
      {Redirects::SameOrigin, "https://127.0.0.1:" + port + "/hello", false},
      {Redirects::HttpsOnly, "/hello", false},
      {Redirects::HttpsOnly, elsewhere.url("/landed"), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.location);
    HttpOptions options = bounded();
    options.redirects = row.policy;
    // The target is query-encoded so that its own ':', '/', '@' and '?' survive as one parameter
    // value.
    const std::string url = local.url("/go?to=" + httplib::detail::encode_query_param(row.location));
    Result<HttpResponse> got = http_get(url, options);
    if (row.followed) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got->body, "hello");
      continue;
    }
    ASSERT_FALSE(got.ok());
    // A refusal reads "redirect to <target> refused (...) for url (<request url>)".
    EXPECT_TRUE(got.error().starts_with("redirect to ")) << got.error();
    EXPECT_NE(got.error().find(" refused ("), std::string::npos) << got.error();
    EXPECT_TRUE(got.error().ends_with(" for url (" + url + ")")) << got.error();
  }
  // Over https the download may go on to another host: curl tries the TLS
  // handshake with this plain server, which is no refusal of the redirect.
  HttpOptions download = bounded();
  download.redirects = Redirects::HttpsOnly;
  Result<HttpResponse> onward =
      http_get(local.url("/go?to=" + httplib::detail::encode_query_param("https://127.0.0.1:" + other + "/landed")),
               download);
  ASSERT_FALSE(onward.ok());
  // The failure comes from the TLS attempt, not from the redirect policy.
  EXPECT_EQ(onward.error().find("redirect to "), std::string::npos) << onward.error();
  // The handshake fails against the plain server, so its handler never runs.
  EXPECT_EQ(elsewhere_asked.load(), 0);
}

// The text of a refused redirect is the peer's: it reaches the caller inert.
TEST(HttpRedirects, RefusedRedirectNamesItsTargetInertly) {
  testing::RawServer raw;
  // The Location has a scheme the client does not follow, an ESC control sequence and 300 'a's,
  // which makes it a refused target that has to be cleaned up and shortened.
  raw.route("/forged", {"HTTP/1.1 302 Found\r\nLocation: gopher://x/\x1b[2J" + std::string(300, 'a') +
                            "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", std::nullopt});
  Result<HttpResponse> got = http_get(raw.url("/forged"), bounded());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().find('\x1b'), std::string::npos) << got.error();
  // The ellipsis shows the long target was shortened, and the missing ESC shows control bytes were
  // removed.
  EXPECT_NE(got.error().find("…"), std::string::npos) << got.error();
  EXPECT_TRUE(got.error().starts_with("redirect to gopher://x/")) << got.error();
}

TEST_F(Http, BodyIsCappedAtTenMebibytesUnlessStreamed) {
  // A body of exactly kMaxBodyBytes is accepted; one byte more is rejected with the size written
  // out in the message.
  Result<HttpResponse> at_cap = http_get(local.url("/bytes/" + std::to_string(kMaxBodyBytes)), bounded());
  ASSERT_TRUE(at_cap.ok()) << at_cap.error();
  EXPECT_EQ(at_cap->body.size(), kMaxBodyBytes);

  const std::string over = local.url("/bytes/" + std::to_string(kMaxBodyBytes + 1));
  Result<HttpResponse> too_large = http_get(over, bounded());
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error(), "response body larger than 10485760 bytes for url (" + over + ")");

  size_t streamed = 0;
  HttpStream stream;
  // Streaming has no cap: every byte goes to on_chunk and none is kept in the body.
  stream.on_chunk = [&](std::string_view chunk) {
    streamed += chunk.size();
    return Status{};
  };
  Result<HttpResponse> whole = http_get_stream(over, bounded(), stream);
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(streamed, kMaxBodyBytes + 1);
  EXPECT_EQ(whole->body, "");
}

TEST_F(Http, StreamDeliversTheHeadOnceThenEveryChunk) {
  std::vector<std::string> events;
  HttpStream stream;
  stream.on_head = [&](const HttpResponse& head) {
    const std::string* marker = head.header("X-Stream");
    events.push_back("head " + std::to_string(head.status) + " " + (marker ? *marker : "-"));
    return Status{};
  };
  std::string body;
  stream.on_chunk = [&](std::string_view chunk) {
    // "chunk" is recorded only for the first chunk, so events shows one head that came before any
    // chunk.
    if (events.size() == 1) events.push_back("chunk");
    body += chunk;
    return Status{};
  };
  stream.buffer_size = 1024;
  Result<HttpResponse> lines = http_get_stream(local.url("/lines"), bounded(), stream);
  ASSERT_TRUE(lines.ok()) << lines.error();
  EXPECT_EQ(lines->status, 200);
  EXPECT_EQ(events, (std::vector<std::string>{"head 200 on", "chunk"}));
  EXPECT_EQ(body, "{\"n\":0}  \n{\"n\":1}  \n{\"n\":2}  \n");

  events.clear();
  body.clear();
  // A 204 delivers its head and no chunk.
  Result<HttpResponse> empty = http_get_stream(local.url("/empty"), bounded(), stream);
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(events, (std::vector<std::string>{"head 204 -"}));
  EXPECT_EQ(body, "");
}

TEST_F(Http, StreamStopsOnErrorStatusOrACallbackError) {
  int calls = 0;
  HttpStream counting;
  counting.on_head = [&](const HttpResponse&) {
    ++calls;
    return Status{};
  };
  counting.on_chunk = [&](std::string_view) {
    ++calls;
    return Status{};
  };
  const std::string missing = local.url("/status/404");
  // An error status ends the request before either callback runs.
  Result<HttpResponse> refused = http_post_stream(missing, "{}", bounded(), counting);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "HTTP status 404 Not Found for url (" + missing + ")");
  EXPECT_EQ(calls, 0);

  HttpStream stopping;
  // A failure from on_chunk stops a 5,000,000-byte transfer after its first chunk and is returned
  // as the request's own error text.
  stopping.on_chunk = [&](std::string_view) {
    ++calls;
    return Status{fail("enough")};
  };
  Result<HttpResponse> stopped = http_get_stream(local.url("/bytes/5000000"), bounded(), stopping);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), "enough");
  EXPECT_EQ(calls, 1);

  HttpStream refusing_head;
  // A refused head stops the request before any chunk, even for /hello, which has a body; calls
  // stays at 1 from the case above.
  refusing_head.on_head = [](const HttpResponse&) { return Status{fail("bad head")}; };
  refusing_head.on_chunk = [&](std::string_view) {
    ++calls;
    return Status{};
  };
  for (const char* path : {"/hello", "/empty"}) {
    Result<HttpResponse> head_refused = http_get_stream(local.url(path), bounded(), refusing_head);
    ASSERT_FALSE(head_refused.ok()) << path;
    EXPECT_EQ(head_refused.error(), "bad head");
  }
  EXPECT_EQ(calls, 1);
}

// A body that stops after `sent` of its `declared` bytes: the connection closes.
void serve_cut_body(httplib::Response& res, size_t declared, std::string sent) {
  res.set_header("X-Head", "kept");
  res.set_content_provider(declared, "text/html", [sent](size_t offset, size_t, httplib::DataSink& sink) {
    // Returning false on the second call, or at once when sent is empty, ends the content and
    // drops the connection.
    if (offset > 0 || sent.empty()) return false;
    sink.write(sent.data(), sent.size());
    return true;
  });
}

TEST(HttpBodies, TheHeadStandsWhenOnlyTheBodyFailsIfTheCallerAsks) {
  LoopbackServer local;
  local.server.Get("/whole", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("fine", "text/plain");
  });
  local.server.Get("/cut", [](const httplib::Request&, httplib::Response& res) { serve_cut_body(res, 100, "<html>"); });
  local.server.Get("/over", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Head", "kept");
    res.set_content(std::string(kMaxBodyBytes + 1, 'z'), "text/plain");
  });
  local.server.Get("/gone-cut", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    serve_cut_body(res, 100, "gone");
  });
  local.server.Get("/loop", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(local.url("/loop"), 302);
  });
  local.start();

  // With keep_head set, a cut or oversized body still returns the head as status 200, with an
  // empty body and body_readable false. Without it, the body failure is an error. An error status,
  // or running out of redirects, stays an error either way.
  const struct Row {
    const char* path;
    bool keep_head;
    std::string error_prefix;  // "": an answer
    std::string body;
    bool readable;
  } rows[] = {
      {"/whole", true, "", "fine", true},
      {"/cut", false, "Transferred a partial file", "", false},
      {"/cut", true, "", "", false},
      {"/over", false, "response body larger than 10485760 bytes", "", false},
      {"/over", true, "", "", false},
      // Once the head is known, its status decides before the body does.
      {"/gone-cut", false, "HTTP status 404 Not Found for url (", "", false},
      {"/gone-cut", true, "HTTP status 404 Not Found for url (", "", false},
      {"/loop", true, "Number of redirects hit maximum amount", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.path) + (row.keep_head ? " keeping the head" : ""));
    HttpOptions options = bounded();
    options.keep_head_on_body_failure = row.keep_head;
    Result<HttpResponse> got = http_get(local.url(row.path), options);
    if (!row.error_prefix.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().starts_with(row.error_prefix)) << got.error();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, row.body);
    EXPECT_EQ(got->body_readable, row.readable);
    // text() returns the body text; here that is "fine" or, for an unreadable body, "".
    EXPECT_EQ(got->text(), row.body);
    if (!row.readable) {
      ASSERT_NE(got->header("X-Head"), nullptr);
      EXPECT_EQ(*got->header("X-Head"), "kept");
    }
  }
}

// Even when the body is cut, on_head has to see the final 200 head with its header, and on_chunk
// has to see whatever bytes arrived before the cut.
TEST(HttpBodies, StreamGetsTheFinalHeadBeforeItsBodyFails) {
  LoopbackServer local;
  local.server.Get("/cut-after-head", [](const httplib::Request&, httplib::Response& res) {
    serve_cut_body(res, 100, "");
  });
  local.server.Get("/cut-in-body", [](const httplib::Request&, httplib::Response& res) {
    serve_cut_body(res, 100, "part");
  });
  local.server.Get(R"(/hop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    const int left = std::stoi(req.matches[1]);
    // The end of the chain is a cut body, so the stream fails after three redirects.
    if (left == 0) return serve_cut_body(res, 100, "");
    res.set_content("hop body", "text/plain");
    res.set_redirect(local.url("/hop/" + std::to_string(left - 1)), 302);
  });
  local.start();

  const struct Row {
    const char* path;
    std::vector<std::string> events;
  } rows[] = {
      {"/cut-after-head", {"head 200 kept"}},
      {"/cut-in-body", {"head 200 kept", "chunk part"}},
      // Only the last answer of a redirect chain is the head.
      {"/hop/3", {"head 200 kept"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    std::vector<std::string> events;
    HttpStream stream;
    stream.on_head = [&](const HttpResponse& head) {
      const std::string* marker = head.header("X-Head");
      events.push_back("head " + std::to_string(head.status) + " " + (marker ? *marker : "-"));
      return Status{};
    };
    stream.on_chunk = [&](std::string_view chunk) {
      events.push_back("chunk " + std::string(chunk));
      return Status{};
    };
    Result<HttpResponse> got = http_get_stream(local.url(row.path), bounded(), stream);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().starts_with("Transferred a partial file")) << got.error();
    EXPECT_EQ(events, row.events);
  }
}

// Sets proxy variables to a dead address for one test, restoring them after.
class DeadProxies {
 public:
  // Saves each proxy variable, then points it at port 9 on loopback; clearing both no_proxy
  // spellings keeps loopback from being exempted.
  DeadProxies() {
    for (const char* name : kNames) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name, "http://127.0.0.1:9", 1);
    }
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
  }
  // Puts back each saved value, and unsets each variable that was unset before.
  ~DeadProxies() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }

 private:
  static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY",
                                           "all_proxy"};
  // Pairs each variable name with its earlier value, where nullopt means it was unset.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(Http, ProxyVariablesAreIgnored) {
  DeadProxies proxies;
  Result<HttpResponse> hello = http_get(local.url("/hello"), bounded());
  ASSERT_TRUE(hello.ok()) << hello.error();
  EXPECT_EQ(hello->body, "hello");
  HttpStream stream;
  stream.on_chunk = [](std::string_view) { return Status{}; };
  // The streaming POST path has to ignore the proxies as well.
  EXPECT_TRUE(http_post_stream(local.url("/echo"), "x", bounded(), stream).ok());
}

// A loopback listener that is never read from, its port and a URL on it.
struct UnreadListener {
  int fd = -1;
  uint16_t port = 0;
  std::string url;

  // listen_on opens the listener with the given backlog, and bound_port reads back the port it
  // got.
  explicit UnreadListener(int backlog) : fd(testing::listen_on(0, backlog)) {
    if (fd < 0) ADD_FAILURE() << "no loopback listener";
    port = testing::bound_port(fd);
    url = "http://127.0.0.1:" + std::to_string(port) + "/api/health";
  }
  ~UnreadListener() { ::close(fd); }
};

TEST(HttpLimits, ServerThatAcceptsAndNeverAnswersIsBoundedByTheTotalLimit) {
  // The kernel completes the connection and the request goes unanswered.
  UnreadListener listener(4);

  HttpOptions options;
  // Checking at least 450 ms and less than 3 s shows that the 500 ms total limit, and nothing
  // earlier or later, ended the request.
  options.total_limit = 500ms;
  const auto started = std::chrono::steady_clock::now();
  Result<HttpResponse> silent = http_get(listener.url, options);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(silent.ok());
  EXPECT_TRUE(silent.error().starts_with("Timeout was reached")) << silent.error();
  // The timeout error names the URL it was for.
  EXPECT_NE(silent.error().find(listener.url), std::string::npos) << silent.error();
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 3s);
}

TEST(HttpLimits, ConnectionThatNeverCompletesIsBoundedByTheConnectLimit) {
  // With its accept queue full, the listener's kernel drops further SYNs, so
  // a new connection attempt hangs as one to an unreachable host does.
  UnreadListener listener(0);
  // Four nonblocking connects fill a backlog of 0; they stay open until the request has been
  // timed.
  const sockaddr_in address = loopback_address(listener.port);
  std::vector<int> queued;
  for (int i = 0; i < 4; ++i) {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    queued.push_back(client);
  }
  // The queue is full once one of them has connected.
  std::vector<pollfd> connecting;
  for (int client : queued) connecting.push_back({client, POLLOUT, 0});
  ASSERT_GT(::poll(connecting.data(), connecting.size(), 10000), 0) << "no connection to the listener completed";

  HttpOptions options;
  // The 500 ms connect limit, not the 5 s idle guard, has to end this request.
  options.connect_limit = 500ms;
  // Only a guard: should the connection complete after all, the silence ends it later than the connect limit would.
  options.idle_limit = 5s;
  const auto started = std::chrono::steady_clock::now();
  Result<HttpResponse> hanging = http_get(listener.url, options);
  const auto took = std::chrono::steady_clock::now() - started;
  for (int client : queued) ::close(client);
  ASSERT_FALSE(hanging.ok());
  EXPECT_TRUE(hanging.error().starts_with("Timeout was reached")) << hanging.error();
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 3s);
}

TEST(HttpLimits, IdleLimitEndsATransferThatFallsSilent) {
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  LoopbackServer local;
  local.server.Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    // Sends "partial", then blocks the server thread for up to 20 s, so the client sees silence
    // after its first chunk.
    res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("partial", 7);
        return true;
      }
      std::unique_lock lock(mutex);
      released_cv.wait_for(lock, 20s, [&] { return released; });
      return false;
    });
  });
  ASSERT_TRUE(local.bound());
  local.start();

  HttpOptions options;
  // With the body silent after "partial", the 1 s idle limit has to end the transfer.
  options.idle_limit = 1s;
  std::string received;
  HttpStream stream;
  stream.on_chunk = [&](std::string_view chunk) {
    received += chunk;
    return Status{};
  };
  const auto started = std::chrono::steady_clock::now();
  Result<HttpResponse> stalled = http_get_stream(local.url("/stall"), options, stream);
  const auto took = std::chrono::steady_clock::now() - started;
  {
    // Releases the blocked server thread so the server can stop without waiting out the 20 s.
    std::lock_guard lock(mutex);
    released = true;
  }
  released_cv.notify_all();
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(received, "partial");
  EXPECT_TRUE(stalled.error().starts_with("Timeout was reached")) << stalled.error();
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 3s);
}

// A request waiting on a peer that never answers ends once its caller's
// condition turns true, long before its own time limit.
TEST(HttpLimits, RequestEndsWhenItsCallerGivesUp) {
  UnreadListener listener(4);
  std::atomic<bool> given_up{false};
  // A connection waiting in the listener's queue shows the request is in flight; only then does
  // the caller give up.
  std::thread caller_side([&] {
    // A connection waits in the listener's queue: the request is in flight.
    pollfd pending{listener.fd, POLLIN, 0};
    EXPECT_EQ(::poll(&pending, 1, 60000), 1) << "the request never connected";
    given_up = true;
  });
  HttpOptions options;
  options.total_limit = 60s;
  // give_up is the caller's own condition; once it turns true, the request ends with the "given
  // up" error instead of waiting out the 60 s limit.
  options.give_up = [&] { return given_up.load(); };
  Result<HttpResponse> abandoned = http_get(listener.url, options);
  caller_side.join();
  ASSERT_FALSE(abandoned.ok());
  EXPECT_EQ(abandoned.error(), "request given up by its caller for url (" + listener.url + ")");
}

TEST(HttpLimits, RefusedConnectionIsAnErrorValue) {
  // Bind and close to find a port that nobody listens on.
  LoopbackServer closed;
  ASSERT_TRUE(closed.bound());
  closed.start();
  const std::string url = closed.url("/");
  // Once the server stops, its port has no listener, so the connection is refused.
  closed.stop();
  Result<HttpResponse> refused = http_get(url, bounded());
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with("Couldn't connect to server")) << refused.error();
}

}  // namespace
}  // namespace larkspur
