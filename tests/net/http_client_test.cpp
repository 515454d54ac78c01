#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/net/env_rules.hpp"
#include "core/net/http_client.hpp"
#include "core/net/status_text.hpp"
#include "support/block_on.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/sandbox.hpp"
#include "support/trust_test_ca.hpp"
#include "support/wait.hpp"

namespace kestro::test {
namespace {

using net::HttpClient;
using net::HttpClientError;

// A limit for reading whole bodies that the tests' small answers never reach.
constexpr std::uint64_t kAnyBody = 64u << 20;

const std::vector<std::string> kPolicyVariables = {"KESTRO_LAUNCHER_HTTP_TIMEOUT_SECS",
                                                   "KESTRO_LAUNCHER_HTTP_CONNECT_TIMEOUT_SECS",
                                                   "KESTRO_LAUNCHER_HTTP_MAX_RETRIES",
                                                   "KESTRO_LAUNCHER_HTTP_RETRY_BACKOFF_MS",
                                                   "KESTRO_LAUNCHER_HTTP_ALLOW_INSECURE",
                                                   "KESTRO_LAUNCHER_HTTP_ALLOWED_HOSTS",
                                                   "KESTRO_LAUNCHER_LOG_FULL_URLS",
                                                   "http_proxy",
                                                   "https_proxy",
                                                   "HTTPS_PROXY",
                                                   "all_proxy",
                                                   "ALL_PROXY",
                                                   "no_proxy",
                                                   "NO_PROXY"};

// A clean policy environment that allows the loopback servers. Every case runs twice: from the
// runtime's workers (the transport's shared thread) and from a transfer thread (its own engine,
// on that thread).
class HttpClientTest : public ::testing::TestWithParam<bool> {
 protected:
  HttpClientTest() {
    for (const auto& v : kPolicyVariables) env.unset(v);
    env.set("KESTRO_LAUNCHER_HTTP_ALLOWED_HOSTS", "127.0.0.1");
  }

  // A handle whose waits are recorded instead of spent.
  HttpClient client() {
    HttpClient c = net::build_http_client();
    c.set_sleeper([waits = waits_](std::chrono::milliseconds d) -> Task<void> {
      std::lock_guard lock(waits->mu);
      waits->values.push_back(d);
      co_return;
    });
    return c;
  }
  std::vector<std::chrono::milliseconds> waits() const {
    std::lock_guard lock(waits_->mu);
    return waits_->values;
  }

  // Found before the namespace's block_on in the cases: their tasks run where the case says.
  template <class T>
  T block_on(Runtime& runtime, Task<T> task, const WaitLimit& limit = kTaskWait) {
    auto ex = GetParam() ? runtime.transfer_executors(1).front() : runtime.executor();
    return test::block_on(runtime, std::move(ex), std::move(task), limit);
  }

  Expected<net::Response, HttpClientError> get(const std::string& url) {
    return block_on(rt, net::send_with_retry(client(), url));
  }

  ScopedEnv env;
  Runtime rt{Runtime::Options{2, 4}};

 private:
  struct Waits {
    std::mutex mu;
    std::vector<std::chrono::milliseconds> values;
  };
  std::shared_ptr<Waits> waits_ = std::make_shared<Waits>();
};

std::string error_text(const Expected<net::Response, HttpClientError>& r) {
  return r ? "status " + std::to_string(r->status()) : r.error().display();
}

TEST(EnvRules, SwitchesNumbersAndHostLists) {
  ScopedEnv env;
  struct Flag {
    std::optional<std::string> value;
    bool on;
  };
  for (const Flag& f : std::vector<Flag>{{std::nullopt, false},
                                         {"1", true},
                                         {" Yes\t", true},
                                         {"TRUE", true},
                                         {"on", true},
                                         {"\xE2\x80\x83on\xC2\xA0", true},
                                         {"2", false},
                                         {"0", false},
                                         {"false", false},
                                         {"", false},
                                         {"y", false},
                                         {"\xFFon", false}}) {
    if (f.value) {
      env.set("KESTRO_TEST_SWITCH", *f.value);
    } else {
      env.unset("KESTRO_TEST_SWITCH");
    }
    EXPECT_EQ(net::env_flag_enabled("KESTRO_TEST_SWITCH"), f.on) << f.value.value_or("<unset>");
  }

  struct Number {
    std::optional<std::string> value;
    std::uint64_t u64;
    std::uint32_t u32;
  };
  for (const Number& n : std::vector<Number>{{std::nullopt, 7, 7},
                                             {"0", 0, 0},
                                             {"+4", 4, 4},
                                             {"0004", 4, 4},
                                             {"-1", 7, 7},
                                             {" 4", 7, 7},
                                             {"4 ", 7, 7},
                                             {"+", 7, 7},
                                             {"++4", 7, 7},
                                             {"", 7, 7},
                                             {"four", 7, 7},
                                             {"4294967295", 4294967295u, 4294967295u},
                                             {"4294967296", 4294967296u, 7},
                                             {"18446744073709551615", 18446744073709551615u, 7},
                                             {"18446744073709551616", 7, 7}}) {
    if (n.value) {
      env.set("KESTRO_TEST_NUMBER", *n.value);
    } else {
      env.unset("KESTRO_TEST_NUMBER");
    }
    EXPECT_EQ(net::env_u64_or("KESTRO_TEST_NUMBER", 7), n.u64) << n.value.value_or("<unset>");
    EXPECT_EQ(net::env_u32_or("KESTRO_TEST_NUMBER", 7), n.u32) << n.value.value_or("<unset>");
  }

  EXPECT_EQ(net::parse_host_list(" A.example,,b.EXAMPLE\tc.example\n\nd.example\xE2\x80\x83,e.example, "),
            (std::vector<std::string>{"a.example", "b.example", "c.example", "d.example", "e.example"}));
  EXPECT_TRUE(net::parse_host_list(" , ,").empty());
}

TEST(StatusText, ReasonPhrasesAndBackoffFormat) {
  EXPECT_EQ(net::status_with_reason(404), "404 Not Found");
  EXPECT_EQ(net::status_with_reason(503), "503 Service Unavailable");
  EXPECT_EQ(net::status_with_reason(599), "599 <unknown status code>");
  EXPECT_EQ(net::format_backoff(0), "0ns");
  EXPECT_EQ(net::format_backoff(250), "250ms");
  EXPECT_EQ(net::format_backoff(1000), "1s");
  EXPECT_EQ(net::format_backoff(1500), "1.5s");
  EXPECT_EQ(net::format_backoff(2048), "2.048s");
  EXPECT_EQ(net::format_backoff(18446744073709551615u), "18446744073709551.615s");
}

TEST_P(HttpClientTest, HandleReadsItsSettingsOnce) {
  env.set("KESTRO_LAUNCHER_HTTP_TIMEOUT_SECS", "thirty");
  env.set("KESTRO_LAUNCHER_HTTP_CONNECT_TIMEOUT_SECS", "+0");
  env.set("KESTRO_LAUNCHER_HTTP_MAX_RETRIES", "0");
  const HttpClient c = net::build_http_client();
  EXPECT_EQ(c.client().options().timeout, std::chrono::seconds(30));
  EXPECT_EQ(c.client().options().connect_timeout, std::chrono::seconds(0));
  EXPECT_EQ(c.client().options().user_agent, "KestroLauncher/3.0.0");
  EXPECT_EQ(c.max_attempts(), 1u);
  EXPECT_EQ(c.backoff_ms(), 1000u);
  env.set("KESTRO_LAUNCHER_HTTP_MAX_RETRIES", "5");
  EXPECT_EQ(c.max_attempts(), 1u);
}

TEST_P(HttpClientTest, UrlPolicy) {
  env.set("KESTRO_LAUNCHER_HTTP_ALLOWED_HOSTS", "Extra.Example, [::1]");
  struct Case {
    std::string url;
    std::optional<std::string> insecure;
    std::string outcome;  // "ok" or the violation's display text
  };
  const std::vector<Case> cases = {
      {"https://content.kestro.example/index.json", std::nullopt, "ok"},
      {"https://CONTENT.Kestro.Example:8443/x?y#z", std::nullopt, "ok"},
      {"https://user:pw@api.kestro.example/", std::nullopt, "ok"},
      {"https://portal.kestro.example/", std::nullopt, "ok"},
      {"https://prerelease.kestro.example/", std::nullopt, "ok"},
      {"https://extra.example/a", std::nullopt, "ok"},
      {"https://[::1]:9/a", std::nullopt, "ok"},
      {"https://cdn.content.kestro.example/a", std::nullopt,
       "Security violation: Host not allowed: cdn.content.kestro.example"},
      {"https://EVIL.example/a", std::nullopt, "Security violation: Host not allowed: evil.example"},
      {"https://content.kestro.example.evil.example/", std::nullopt,
       "Security violation: Host not allowed: content.kestro.example.evil.example"},
      {"http://content.kestro.example:8080/secret/path?token=abc", std::nullopt,
       "Security violation: HTTPS required for http://content.kestro.example:8080/..."},
      {"http://content.kestro.example/", " Yes ", "ok"},
      {"http://content.kestro.example/", "2",
       "Security violation: HTTPS required for http://content.kestro.example/..."},
      {"ftp://content.kestro.example/", std::nullopt,
       "Security violation: HTTPS required for ftp://content.kestro.example/..."},
      {"file:///etc/passwd", "1", "Security violation: Missing host"},
  };
  for (const Case& c : cases) {
    if (c.insecure) {
      env.set("KESTRO_LAUNCHER_HTTP_ALLOW_INSECURE", *c.insecure);
    } else {
      env.unset("KESTRO_LAUNCHER_HTTP_ALLOW_INSECURE");
    }
    const auto url = net::Url::parse(c.url);
    ASSERT_TRUE(url) << c.url << ": " << url.error();
    const auto verdict = net::validate_request_url(*url);
    EXPECT_EQ(verdict ? "ok" : verdict.error().display(), c.outcome) << c.url;
  }

  // The parsed host list is kept between requests: a host taken off it, or the whole list
  // removed, is refused from the next request on.
  env.unset("KESTRO_LAUNCHER_HTTP_ALLOW_INSECURE");
  const auto verdict_for = [](const char* text) {
    const auto url = net::Url::parse(text);
    if (!url) return std::string("unparsed");
    const auto verdict = net::validate_request_url(*url);
    return verdict ? std::string("ok") : verdict.error().display();
  };
  env.set("KESTRO_LAUNCHER_HTTP_ALLOWED_HOSTS", "[::1]");
  EXPECT_EQ(verdict_for("https://extra.example/a"), "Security violation: Host not allowed: extra.example");
  EXPECT_EQ(verdict_for("https://[::1]:9/a"), "ok");
  env.unset("KESTRO_LAUNCHER_HTTP_ALLOWED_HOSTS");
  EXPECT_EQ(verdict_for("https://[::1]:9/a"), "Security violation: Host not allowed: [::1]");
  EXPECT_EQ(verdict_for("https://content.kestro.example/a"), "ok");
}

TEST_P(HttpClientTest, Redaction) {
  struct Case {
    std::string url;
    std::string redacted;
    std::string full;
  };
  const std::vector<Case> cases = {
      {"https://user:secret@Host.example:8443/p/a?token=abc#frag", "https://host.example:8443/...",
       "https://user:***@host.example:8443/p/a?token=abc#frag"},
      {"https://host.example:443/path?q=1", "https://host.example/...", "https://host.example/path?q=1"},
      {"http://host.example:80/", "http://host.example/...", "http://host.example/"},
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:8080/...", "http://127.0.0.1:8080/a"},
      {"https://[::1]:9/a", "https://[::1]:9/...", "https://[::1]:9/a"},
      {"file:///etc/passwd", "file://unknown-host/...", "file:///etc/passwd"},
  };
  for (const Case& c : cases) {
    const auto url = net::Url::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    env.unset("KESTRO_LAUNCHER_LOG_FULL_URLS");
    EXPECT_EQ(net::redact_url_for_log(*url), c.redacted) << c.url;
    env.set("KESTRO_LAUNCHER_LOG_FULL_URLS", "true");
    EXPECT_EQ(net::redact_url_for_log(*url), c.full) << c.url;
  }
}

TEST_P(HttpClientTest, HttpIsRefusedBeforeAnyConnection) {
  LoopbackServer server;
  server.route("GET", "/x", Reply::text(200, "hi"));
  const auto r = get(server.url("/x/secret?token=abc"));
  EXPECT_EQ(error_text(r),
            "Security violation: HTTPS required for http://127.0.0.1:" + std::to_string(server.port()) + "/...");
  EXPECT_EQ(server.connection_count(), 0u);
  EXPECT_TRUE(waits().empty());

  env.set("KESTRO_LAUNCHER_HTTP_ALLOW_INSECURE", "1");
  env.set("KESTRO_LAUNCHER_HTTP_ALLOWED_HOSTS", "content.kestro.example");
  EXPECT_EQ(error_text(get(server.url("/x"))), "Security violation: Host not allowed: 127.0.0.1");
  EXPECT_EQ(server.connection_count(), 0u);
}

TEST_P(HttpClientTest, AttemptsAndBackoffFollowTheEnvironment) {
  env.set("KESTRO_LAUNCHER_HTTP_ALLOW_INSECURE", "1");
  LoopbackServer server;
  server.route("GET", "/missing", Reply::text(404, "nothing here"));
  struct Case {
    std::optional<std::string> retries;
    std::optional<std::string> backoff;
    std::size_t attempts;
    std::vector<std::string> waits;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 3, {"1s", "2s"}},
      {"0", std::nullopt, 1, {}},
      {"1", std::nullopt, 1, {}},
      {"+4", "250", 4, {"250ms", "500ms", "1s"}},
      {"-1", "0", 3, {"0ns", "0ns"}},
      {" 4", std::nullopt, 3, {"1s", "2s"}},
      {"4 ", std::nullopt, 3, {"1s", "2s"}},
      {"4294967296", std::nullopt, 3, {"1s", "2s"}},
      {"four", std::nullopt, 3, {"1s", "2s"}},
      {"3", "18446744073709551615", 3, {"18446744073709551.615s", "18446744073709551.615s"}},
  };
  for (const Case& c : cases) {
    const std::string label = c.retries.value_or("<unset>") + " / " + c.backoff.value_or("<unset>");
    c.retries ? env.set("KESTRO_LAUNCHER_HTTP_MAX_RETRIES", *c.retries) : env.unset("KESTRO_LAUNCHER_HTTP_MAX_RETRIES");
    c.backoff ? env.set("KESTRO_LAUNCHER_HTTP_RETRY_BACKOFF_MS", *c.backoff)
              : env.unset("KESTRO_LAUNCHER_HTTP_RETRY_BACKOFF_MS");
    server.clear_requests();
    LogCapture log(log::Level::Warn);
    const auto r = get(server.url("/missing"));
    EXPECT_EQ(error_text(r), "Invalid response: Status: 404 Not Found") << label;
    EXPECT_EQ(server.request_count(), c.attempts) << label;
    std::vector<std::string> expected_lines;
    for (std::size_t i = 0; i < c.waits.size(); ++i) {
      expected_lines.push_back("Request failed (attempt " + std::to_string(i + 1) + "), retrying in " + c.waits[i]);
    }
    EXPECT_EQ(log.messages_containing("Request failed"), expected_lines) << label;
    for (const auto& line : log.lines()) EXPECT_TRUE(line.fields.empty()) << label;
  }
  // The waits themselves: 250 ms doubling, each spent on the timer before the next attempt.
  env.set("KESTRO_LAUNCHER_HTTP_MAX_RETRIES", "3");
  env.set("KESTRO_LAUNCHER_HTTP_RETRY_BACKOFF_MS", "250");
  const auto before = waits().size();
  (void)get(server.url("/missing"));
  const auto all = waits();
  EXPECT_EQ(std::vector<std::chrono::milliseconds>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
            (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(250), std::chrono::milliseconds(500)}));
}

TEST_P(HttpClientTest, ServiceUnavailableThenOk) {
  env.set("KESTRO_LAUNCHER_HTTP_ALLOW_INSECURE", "1");
  LoopbackServer server;
  server.route_sequence("GET", "/flaky", {Reply::text(503, "busy"), Reply::text(200, "fine")});
  LogCapture log(log::Level::Warn);
  auto r = get(server.url("/flaky"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->status(), 200);
  EXPECT_EQ(block_on(rt, r->bytes(kAnyBody)).value(), "fine");
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_EQ(waits(), std::vector<std::chrono::milliseconds>{std::chrono::seconds(1)});
  EXPECT_EQ(log.messages_containing("Request failed").size(), 1u);
}

TEST_P(HttpClientTest, RealWaitsUseTheTimer) {
  env.set("KESTRO_LAUNCHER_HTTP_ALLOW_INSECURE", "1");
  env.set("KESTRO_LAUNCHER_HTTP_RETRY_BACKOFF_MS", "20");
  LoopbackServer server;
  server.route_sequence("GET", "/flaky", {Reply::with_status(503), Reply::with_status(503), Reply::with_status(204)});
  const auto start = std::chrono::steady_clock::now();
  auto r = block_on(rt, net::send_with_retry(net::build_http_client(), server.url("/flaky")));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->status(), 204);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
}

TEST_P(HttpClientTest, ClosedPortShowsOnlyTheRedactedUrl) {
  env.set("KESTRO_LAUNCHER_HTTP_ALLOW_INSECURE", "1");
  env.set("KESTRO_LAUNCHER_HTTP_MAX_RETRIES", "2");
  std::uint16_t port;
  {
    LoopbackServer gone;
    port = gone.port();
  }
  const auto r = get("http://127.0.0.1:" + std::to_string(port) + "/path?token=abc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), HttpClientError::Kind::Request);
  EXPECT_EQ(r.error().display(), "Request failed: http://127.0.0.1:" + std::to_string(port) + "/...");
  ASSERT_NE(r.error().transport(), nullptr);
  EXPECT_EQ(r.error().transport()->kind(), net::TransportError::Kind::Connect);
  EXPECT_EQ(waits().size(), 1u);
}

TEST_P(HttpClientTest, UnparsableOrUnfetchableUrlsFailAtOnce) {
  LogCapture log(log::Level::Warn);
  EXPECT_EQ(error_text(get("not a url")), "Request failed: builder error: relative URL without a base");
  // Past the policy (insecure on, allowed host) but not http or https: never fetched.
  env.set("KESTRO_LAUNCHER_HTTP_ALLOW_INSECURE", "1");
  const auto ftp = get("ftp://127.0.0.1/file?x=1");
  EXPECT_EQ(error_text(ftp), "Request failed: ftp://127.0.0.1/...");
  EXPECT_EQ(ftp.error().transport()->kind(), net::TransportError::Kind::Builder);
  EXPECT_TRUE(waits().empty());
  EXPECT_TRUE(log.lines().empty());
}

struct Index {
  std::string name;
  int count = 0;
};
constexpr auto json_record(const Index*) {
  return json::record<Index>("Index", json::field("name", &Index::name), json::field("count", &Index::count));
}

TEST_P(HttpClientTest, GetJsonDecodesAndDoesNotRetryADecodeFailure) {
  env.set("KESTRO_LAUNCHER_HTTP_ALLOW_INSECURE", "1");
  LoopbackServer server;
  server.route("GET", "/good", Reply::json(200, R"({"name":"games","count":3,"extra":true})"));
  server.route("GET", "/bad", Reply::json(200, R"({"name":"games"})"));
  const auto good = block_on(rt, net::get_json<Index>(client(), server.url("/good"), kAnyBody));
  ASSERT_TRUE(good) << good.error().display();
  EXPECT_EQ(good->name, "games");
  EXPECT_EQ(good->count, 3);

  const auto bad = block_on(rt, net::get_json<Index>(client(), server.url("/bad"), kAnyBody));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "Request failed: invalid response: missing field `count` at line 1 column 16");
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_TRUE(waits().empty());
}

struct Upload {
  std::string kind;
  std::uint32_t count = 0;
};
constexpr auto json_record(const Upload*) {
  return json::record<Upload>("Upload", json::field("kind", &Upload::kind), json::field("count", &Upload::count));
}

TEST_P(HttpClientTest, PostJsonSendsTheBodyWithEveryAttempt) {
  env.set("KESTRO_LAUNCHER_HTTP_ALLOW_INSECURE", "1");
  LoopbackServer server;
  server.route_sequence("POST", "/upload", {Reply::with_status(500), Reply::with_status(202)});
  auto r = block_on(rt, net::post_json_with_retry(client(), server.url("/upload"), Upload{"usage", 4}));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->status(), 202);
  const auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  for (const auto& req : log) {
    EXPECT_EQ(req.body, R"({"kind":"usage","count":4})");
    EXPECT_EQ(req.header("content-type"), "application/json");
  }
}

// The network's servers may tell the launcher by its user agent: every request of the policy says
// "KestroLauncher/3.0.0", whatever the build's version, a redirect's next request included.
TEST_P(HttpClientTest, EveryKindOfRequestCarriesTheLaunchersUserAgent) {
  env.set("KESTRO_LAUNCHER_HTTP_ALLOW_INSECURE", "1");
  LoopbackServer server;
  server.route("GET", "/plain", Reply::text(200, "x"));
  server.route("GET", "/index", Reply::json(200, R"({"name":"i","count":1})"));
  server.route("GET", "/moved", Reply::with_status(302).with_header("Location", "/plain"));
  server.route("GET", "/fragment", Reply::text(200, "bytes"));
  server.route("POST", "/upload", Reply::with_status(202));
  ASSERT_TRUE(get(server.url("/plain")));
  ASSERT_TRUE(block_on(rt, net::get_json<Index>(client(), server.url("/index"), kAnyBody)));
  ASSERT_TRUE(get(server.url("/moved")));
  ASSERT_TRUE(block_on(rt, net::send_with_retry(net::build_transfer_http_client(), server.url("/fragment"))));
  ASSERT_TRUE(block_on(rt, net::post_json_with_retry(client(), server.url("/upload"), Upload{"usage", 4})));
  const auto log = server.requests();
  ASSERT_EQ(log.size(), 6u);
  for (const auto& req : log)
    EXPECT_EQ(req.header("user-agent"), "KestroLauncher/3.0.0") << req.method << " " << req.path;
}

TEST_P(HttpClientTest, HttpsThroughTheTestCaAndWithoutIt) {
  LoopbackServer server(LoopbackServer::Tls::On);
  server.route("GET", "/index.json", Reply::json(200, R"({"name":"tls","count":1})"));
  {
    TrustTestCa trust;
    const auto ok = block_on(rt, net::get_json<Index>(client(), server.url("/index.json"), kAnyBody));
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(ok->name, "tls");
  }
  env.set("KESTRO_LAUNCHER_HTTP_MAX_RETRIES", "1");
  const auto refused = get(server.url("/index.json?k=v"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Request failed: https://127.0.0.1:" + std::to_string(server.port()) + "/...");
  EXPECT_EQ(refused.error().transport()->kind(), net::TransportError::Kind::Tls);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_P(HttpClientTest, RedirectTargetsPassThePolicy) {
  TrustTestCa trust;
  env.set("KESTRO_LAUNCHER_HTTP_MAX_RETRIES", "1");
  LoopbackServer server(LoopbackServer::Tls::On);
  LoopbackServer plain;
  plain.route("GET", "/landing", Reply::text(200, "should not be reached"));
  server.route("GET", "/moved", Reply::with_status(302).with_header("Location", "/landing?from=moved"));
  server.route("GET", "/landing", Reply::text(200, "landed"));
  server.route("GET", "/downgrade", Reply::with_status(301).with_header("Location", plain.url("/landing")));
  server.route("GET", "/elsewhere", Reply::with_status(307).with_header("Location", "https://evil.example/x"));
  server.route("GET", "/loop", Reply::with_status(302).with_header("Location", "/loop"));

  auto moved = get(server.url("/moved"));
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_EQ(block_on(rt, moved->bytes(kAnyBody)).value(), "landed");
  EXPECT_EQ(moved->url().text(), server.url("/landing?from=moved"));

  EXPECT_EQ(error_text(get(server.url("/downgrade"))),
            "Security violation: HTTPS required for http://127.0.0.1:" + std::to_string(plain.port()) + "/...");
  EXPECT_EQ(plain.connection_count(), 0u);
  EXPECT_EQ(error_text(get(server.url("/elsewhere"))), "Security violation: Host not allowed: evil.example");
  const auto loop = get(server.url("/loop"));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().transport()->kind(), net::TransportError::Kind::Redirect);
  EXPECT_EQ(server.requests().size(), 2u + 1u + 1u + 11u);
}

TEST_P(HttpClientTest, RequestBodiesAreNotResentToAnotherOrigin) {
  TrustTestCa trust;
  env.set("KESTRO_LAUNCHER_HTTP_MAX_RETRIES", "1");
  LoopbackServer server(LoopbackServer::Tls::On);
  LoopbackServer other(LoopbackServer::Tls::On);
  other.route("POST", "/token", Reply::json(200, "{}"));
  server.route("POST", "/token", Reply::json(200, "{}"));
  server.route("POST", "/same", Reply::with_status(307).with_header("Location", "/token"));
  server.route("POST", "/away", Reply::with_status(308).with_header("Location", other.url("/token")));
  auto body = [] { return Expected<std::string, std::string>(R"({"refresh_token":"secret-refresh"})"); };

  auto same = block_on(rt, net::post_json_text_with_retry(client(), server.url("/same"), body));
  ASSERT_TRUE(same) << same.error().display();
  EXPECT_EQ(server.requests().back().body, R"({"refresh_token":"secret-refresh"})");

  auto away = block_on(rt, net::post_json_text_with_retry(client(), server.url("/away"), body));
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().transport()->kind(), net::TransportError::Kind::Redirect);
  EXPECT_EQ(other.connection_count(), 0u);
}

TEST_P(HttpClientTest, ProxyFromTheEnvironmentButLoopbackStaysDirect) {
  env.set("KESTRO_LAUNCHER_HTTP_ALLOW_INSECURE", "1");
  env.set("KESTRO_LAUNCHER_HTTP_ALLOWED_HOSTS", "127.0.0.1 mirror.kestro.example");
  env.set("KESTRO_LAUNCHER_HTTP_MAX_RETRIES", "1");
  LoopbackServer proxy;
  proxy.route("GET", "/*", [](const RecordedRequest& r) { return Reply::text(200, "via proxy: " + r.target); });
  LoopbackServer direct;
  direct.route("GET", "/x", Reply::text(200, "direct"));
  env.set("http_proxy", proxy.origin());

  auto proxied = get("http://mirror.kestro.example/files/a?b=1");
  ASSERT_TRUE(proxied) << proxied.error().display();
  EXPECT_EQ(block_on(rt, proxied->bytes(kAnyBody)).value(), "via proxy: http://mirror.kestro.example/files/a?b=1");

  auto local = get(direct.url("/x"));
  ASSERT_TRUE(local) << local.error().display();
  EXPECT_EQ(block_on(rt, local->bytes(kAnyBody)).value(), "direct");
  EXPECT_EQ(proxy.request_count(), 1u);
}

// The proxy settings are kept between requests: a change to them reaches the very next one.
TEST_P(HttpClientTest, AChangedProxySettingReachesTheNextRequest) {
  env.set("KESTRO_LAUNCHER_HTTP_ALLOW_INSECURE", "1");
  env.set("KESTRO_LAUNCHER_HTTP_ALLOWED_HOSTS", "127.0.0.1 mirror.kestro.example");
  env.set("KESTRO_LAUNCHER_HTTP_MAX_RETRIES", "1");
  LoopbackServer first;
  first.route("GET", "/*", Reply::text(200, "first"));
  LoopbackServer second;
  second.route("GET", "/*", Reply::text(200, "second"));
  const struct {
    const char* variable;
    const LoopbackServer* proxy;  // none: the variable is unset
    const char* answer;
  } steps[] = {
      {"http_proxy", &first, "first"},
      {"http_proxy", &second, "second"},
      {"http_proxy", nullptr, nullptr},
      {"all_proxy", &first, "first"},
  };
  for (const auto& step : steps) {
    if (step.proxy) {
      env.set(step.variable, step.proxy->origin());
    } else {
      env.unset(step.variable);
      continue;
    }
    auto r = get("http://mirror.kestro.example/a");
    ASSERT_TRUE(r) << step.variable << ": " << r.error().display();
    EXPECT_EQ(block_on(rt, r->bytes(kAnyBody)).value(), step.answer) << step.variable;
  }
  EXPECT_EQ(first.request_count(), 2u);
  EXPECT_EQ(second.request_count(), 1u);
}

TEST_P(HttpClientTest, ZeroTimeoutFailsEveryAttempt) {
  env.set("KESTRO_LAUNCHER_HTTP_ALLOW_INSECURE", "1");
  env.set("KESTRO_LAUNCHER_HTTP_TIMEOUT_SECS", "0");
  env.set("KESTRO_LAUNCHER_HTTP_MAX_RETRIES", "2");
  LoopbackServer server;
  server.route("GET", "/x", Reply::text(200, "hi"));
  const auto r = get(server.url("/x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().transport()->kind(), net::TransportError::Kind::Timeout);
  EXPECT_EQ(server.connection_count(), 0u);
  EXPECT_EQ(waits().size(), 1u);
}

TEST_P(HttpClientTest, SlowAnswerTimesOut) {
  env.set("KESTRO_LAUNCHER_HTTP_ALLOW_INSECURE", "1");
  env.set("KESTRO_LAUNCHER_HTTP_TIMEOUT_SECS", "1");
  env.set("KESTRO_LAUNCHER_HTTP_MAX_RETRIES", "1");
  LoopbackServer server;
  server.route("GET", "/slow", Reply::text(200, "late").with_delay(std::chrono::seconds(20)));
  const auto r = get(server.url("/slow"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().transport()->kind(), net::TransportError::Kind::Timeout);
  EXPECT_EQ(r.error().display(), "Request failed: http://127.0.0.1:" + std::to_string(server.port()) + "/...");
}

TEST_P(HttpClientTest, LargeBodyStreamsInPiecesAndABrokenBodyIsAnError) {
  TrustTestCa trust;
  LoopbackServer server(LoopbackServer::Tls::On);
  Reply big;
  big.generated_body = 24u << 20;
  server.route("GET", "/big", big);
  Reply cut = big;
  cut.cut_after = 5u << 20;
  server.route("GET", "/cut", cut);

  auto r = get(server.url("/big"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->content_length(), 24u << 20);
  auto read_all = [](net::Response& response, std::string& all) -> Task<Expected<std::size_t, net::TransportError>> {
    std::string chunk;
    std::size_t pieces = 0;
    for (;;) {
      auto more = co_await response.read_chunk(chunk);
      if (!more) co_return unexpected(more.error());
      if (!*more) co_return pieces;
      ++pieces;
      all += chunk;
    }
  };
  std::string all;
  const auto pieces = block_on(rt, read_all(*r, all));
  ASSERT_TRUE(pieces);
  EXPECT_GT(*pieces, 1u);
  EXPECT_TRUE(all == pattern_bytes(0, 24u << 20));

  auto broken = get(server.url("/cut"));
  ASSERT_TRUE(broken);
  const auto body = block_on(rt, broken->bytes(kAnyBody));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind(), net::TransportError::Kind::Body);
  EXPECT_FALSE(body.error().url().has_value());
}

// A body read whole stops at the limit its reader names, whether the server announces the
// length or not (an 800 MiB answer costs no more than the limit); the error says so.
TEST_P(HttpClientTest, BodiesReadWholeStopAtTheReadersLimit) {
  env.set("KESTRO_LAUNCHER_HTTP_ALLOW_INSECURE", "1");
  LoopbackServer server;
  constexpr std::uint64_t kMiB = 1u << 20;
  struct Case {
    std::string path;
    std::uint64_t size;
    bool announced;
    std::uint64_t limit;
    std::string error;  // empty: read whole
  };
  const std::vector<Case> cases = {
      {"/exact", kMiB, true, kMiB, ""},
      {"/exact-unannounced", kMiB, false, kMiB, ""},
      {"/one-more", kMiB + 1, true, kMiB, "response body larger than 1 MiB"},
      {"/one-more-unannounced", kMiB + 1, false, kMiB, "response body larger than 1 MiB"},
      {"/huge-unannounced", 800 * kMiB, false, 4 * kMiB, "response body larger than 4 MiB"},
      {"/odd-limit", 5000, true, 4999, "response body larger than 4999 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Reply reply;
    reply.generated_body = c.size;
    reply.unannounced_length = !c.announced;
    server.route("GET", c.path, reply);
    auto r = get(server.url(c.path));
    ASSERT_TRUE(r) << r.error().display();
    const auto body = block_on(rt, r->bytes(c.limit));
    if (c.error.empty()) {
      ASSERT_TRUE(body) << body.error().description();
      EXPECT_TRUE(*body == pattern_bytes(0, c.size));
    } else {
      ASSERT_FALSE(body);
      EXPECT_EQ(body.error().kind(), net::TransportError::Kind::TooLarge);
      EXPECT_EQ(body.error().description(), c.error);
    }
  }
  const auto index = block_on(rt, net::get_json<Index>(client(), server.url("/huge-unannounced"), 4 * kMiB));
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().display(), "Request failed: response body larger than 4 MiB");
}

// A request's steering ends it wherever it is: before it is sent (nothing goes out), while it
// waits for an answer the server holds back, on a redirect's next hop, and while its body is read.
// Each end comes at once and is an Ended error, told apart from a failure of the connection.
TEST_P(HttpClientTest, ASteeringEndsItsRequestWhereverItIs) {
  env.set("KESTRO_LAUNCHER_HTTP_ALLOW_INSECURE", "1");
  LoopbackServer server;
  server.route("GET", "/hop", Reply::with_status(302).with_header("Location", "/held"));
  Reply big;
  big.generated_body = 16u << 20;
  server.route("GET", "/big", big);
  const auto send = [this, &server](const std::string& path, std::shared_ptr<const net::TransferSteering> steering) {
    return block_on(rt, net::send_once(client(), server.url(path), {}, std::move(steering)));
  };
  const auto ended_kind = [](const Expected<net::Response, HttpClientError>& r) {
    const net::TransportError* cause = r ? nullptr : r.error().transport();
    return cause && cause->kind() == net::TransportError::Kind::Ended;
  };

  const auto early = std::make_shared<net::TransferSteering>();
  early->end();
  const auto never = send("/big", early);
  EXPECT_TRUE(ended_kind(never)) << error_text(never);
  EXPECT_EQ(server.request_count(), 0u);

  for (const std::string path : {"/held", "/hop"}) {
    SCOPED_TRACE(path);
    server.clear_requests();
    std::future<Expected<net::Response, HttpClientError>> waiting;
    HeldRoute held(server, "GET", "/held", Reply::text(200, "late"));  // released before the wait ends
    const auto steering = std::make_shared<net::TransferSteering>();
    waiting = std::async(std::launch::async, [&] { return send(path, steering); });
    ASSERT_TRUE(server.wait_for_requests(path == "/hop" ? 2 : 1));
    steering->end();
    ASSERT_EQ(waiting.wait_for(kInProcessWait.limit), std::future_status::ready);
    const auto answer = waiting.get();
    EXPECT_TRUE(ended_kind(answer)) << error_text(answer);
  }

  const auto steering = std::make_shared<net::TransferSteering>();
  auto r = send("/big", steering);
  ASSERT_TRUE(r) << r.error().display();
  std::string chunk;
  ASSERT_TRUE(block_on(rt, r->read_chunk(chunk)).value());
  steering->end();
  Expected<bool, net::TransportError> more = true;
  while (more && *more) more = block_on(rt, r->read_chunk(chunk));
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().kind(), net::TransportError::Kind::Ended) << more.error().description();
}

TEST_P(HttpClientTest, DroppingAResponseEndsItsTransfer) {
  TrustTestCa trust;
  LoopbackServer server(LoopbackServer::Tls::On);
  Reply huge;
  huge.generated_body = 1ull << 40;
  server.route("GET", "/huge", huge);
  server.route("GET", "/small", Reply::text(200, "small"));
  for (int i = 0; i < 3; ++i) {
    auto r = get(server.url("/huge"));
    ASSERT_TRUE(r) << r.error().display();
    std::string chunk;
    ASSERT_TRUE(block_on(rt, r->read_chunk(chunk)).value());
  }
  auto small = get(server.url("/small"));
  ASSERT_TRUE(small);
  EXPECT_EQ(block_on(rt, small->bytes(kAnyBody)).value(), "small");
}

// Transfers hand their curl handles on to later ones: nothing of an earlier request (method,
// body, headers, an empty answer to HEAD) may ride along on the next.
TEST_P(HttpClientTest, NothingOfOneRequestCarriesIntoTheNext) {
  LoopbackServer server;
  server.route("POST", "/token", Reply::json(200, "{}"));
  server.route("HEAD", "/file", Reply::text(200, "whole"));
  server.route("GET", "/file", Reply::text(200, "whole"));
  server.route("DELETE", "/file", Reply::text(200, "gone"));
  net::Client raw;
  const std::vector<net::Request> requests = {
      {"POST", server.url("/token"), {{"Authorization", "Bearer secret"}, {"Content-Type", "text/plain"}}, "payload"},
      {"GET", server.url("/file"), {}, std::nullopt},
      {"HEAD", server.url("/file"), {}, std::nullopt},
      {"GET", server.url("/file"), {}, std::nullopt},
      {"DELETE", server.url("/file"), {}, std::nullopt},
      {"GET", server.url("/file"), {}, std::nullopt},
  };
  std::vector<std::string> bodies;
  for (const auto& request : requests) {
    auto r = block_on(rt, raw.send(request));
    ASSERT_TRUE(r) << r.error().description();
    bodies.push_back(block_on(rt, r->bytes(kAnyBody)).value());
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"{}", "whole", "", "whole", "gone", "whole"}));
  const auto log = server.requests();
  ASSERT_EQ(log.size(), requests.size());
  for (std::size_t i = 1; i < log.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log[i].method, requests[i].method);
    EXPECT_EQ(log[i].body, "");
    EXPECT_EQ(log[i].header("authorization"), std::nullopt);
    EXPECT_EQ(log[i].header("content-type"), std::nullopt);
  }
}

// Handles are kept for the next requests with their options; one kept for a client is never used
// with its options by another client, nor after a request of another kind.
TEST_P(HttpClientTest, OneClientsOptionsNeverReachAnothersRequests) {
  LoopbackServer server;
  server.route("GET", "/file", Reply::text(200, "whole"));
  server.route("POST", "/file", Reply::text(200, "posted"));
  const auto client_with_agent = [](std::optional<std::string> agent) {
    net::ClientOptions options;
    options.user_agent = std::move(agent);
    return net::Client(std::move(options));
  };
  const net::Client first = client_with_agent("first"), second = client_with_agent("second"),
                    bare = client_with_agent(std::nullopt);
  const struct {
    const net::Client* client;
    const char* method;
    std::optional<std::string> agent;
  } steps[] = {{&first, "GET", "first"},   {&first, "GET", "first"},     {&second, "GET", "second"},
               {&first, "GET", "first"},   {&bare, "GET", std::nullopt}, {&first, "POST", "first"},
               {&second, "GET", "second"}, {&bare, "GET", std::nullopt}, {&first, "GET", "first"}};
  for (const auto& step : steps) {
    std::optional<std::string> body;
    if (std::string_view(step.method) == "POST") body = "payload";
    auto r = block_on(rt, step.client->send({step.method, server.url("/file"), {}, body}));
    ASSERT_TRUE(r) << r.error().description();
    EXPECT_FALSE(block_on(rt, r->bytes(kAnyBody)).value().empty());
  }
  const auto log = server.requests();
  ASSERT_EQ(log.size(), std::size(steps));
  for (std::size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log[i].method, steps[i].method);
    EXPECT_EQ(log[i].header("user-agent"), steps[i].agent);
    EXPECT_EQ(log[i].body, log[i].method == "POST" ? "payload" : "");
  }
}

// A connection the server ends between two requests is closed by curl, and the next socket
// usually gets the same descriptor number: it must be watched afresh, not through the earlier
// socket's registration, or an answer that comes a little later is never heard of.
TEST_P(HttpClientTest, ASocketTakingTheNumberOfAClosedOneIsHeard) {
  LoopbackServer server;
  Reply closing = Reply::text(200, "closing");
  closing.close = true;
  closing.delay = std::chrono::milliseconds(20);
  server.route("GET", "/closing", closing);
  server.route("GET", "/kept", Reply::text(200, "kept").with_delay(std::chrono::milliseconds(20)));
  net::Client raw;
  std::vector<std::string> bodies;
  for (const char* path : {"/kept", "/closing", "/kept", "/kept", "/closing", "/closing", "/kept"}) {
    auto r = block_on(rt, raw.send({"GET", server.url(path), {}, std::nullopt}));
    ASSERT_TRUE(r) << path << ": " << r.error().description();
    bodies.push_back(block_on(rt, r->bytes(kAnyBody)).value());
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"kept", "closing", "kept", "kept", "closing", "closing", "kept"}));
  EXPECT_EQ(server.connection_count(), 4u);
}

Task<void> fetch_bundle(net::Client client, std::string url, std::shared_ptr<std::promise<bool>> done) {
  net::Request request{"GET", std::move(url), {}, std::nullopt};
  auto r = co_await client.send(std::move(request));
  bool read = false;
  if (r) read = (co_await r->bytes(kAnyBody)).value_or("") == "bundle";
  done->set_value(read);
}

// Several requests at a time, wave after wave, as a catalogue's bundles are fetched: the
// connections of one wave serve the next, however few transfers are under way in between.
TEST_P(HttpClientTest, ConnectionsOfConcurrentRequestsAreKeptForTheNextOnes) {
  LoopbackServer server;
  server.route("GET", "/bundle", Reply::text(200, "bundle").with_delay(std::chrono::milliseconds(5)));
  constexpr std::size_t kAtOnce = 8;
  const auto ex = GetParam() ? rt.transfer_executors(1).front() : rt.executor();
  net::Client raw;
  for (int wave = 0; wave < 6; ++wave) {
    std::vector<std::future<bool>> answers;
    for (std::size_t i = 0; i < kAtOnce; ++i) {
      auto done = std::make_shared<std::promise<bool>>();
      answers.push_back(done->get_future());
      rt.spawn(ex, "bundle", fetch_bundle(raw, server.url("/bundle"), done));
    }
    for (auto& a : answers) {
      EXPECT_TRUE(result_of(a));
    }
  }
  EXPECT_LE(server.connection_count(), kAtOnce);
}

// A runtime ended while its transfer threads have requests under way: one waiting for its answer,
// one held back by a reader that stopped reading. Both end with their tasks, at once, and the
// server sees their connections go.
TEST(TransferThreadShutdown, EndsTheTransfersUnderWayAndReleasesTheirTasks) {
  LoopbackServer server;
  server.route("GET", "/late", Reply::text(200, "late").with_delay(std::chrono::hours(1)));
  Reply huge;
  huge.generated_body = 1ull << 40;
  server.route("GET", "/huge", huge);
  auto rt = std::make_unique<Runtime>(Runtime::Options{2, 2});
  const auto threads = rt->transfer_executors(2);
  auto released = std::make_shared<std::atomic<int>>(0);
  auto started = std::make_shared<std::atomic<int>>(0);
  struct Count {
    explicit Count(std::shared_ptr<std::atomic<int>> n) : n(std::move(n)) {}
    Count(Count&&) = default;
    ~Count() {
      if (n) ++*n;
    }
    std::shared_ptr<std::atomic<int>> n;
  };
  auto late = [](std::string url, Count, std::shared_ptr<std::atomic<int>> started) -> Task<void> {
    net::Client client;
    ++*started;
    net::Request request{"GET", url, {}, std::nullopt};  // named: g++ 12 would destroy a temporary twice
    auto r = co_await client.send(std::move(request));
    ADD_FAILURE() << "answered after an hour";
  };
  auto stalled = [](std::string url, Count, std::shared_ptr<std::atomic<int>> started) -> Task<void> {
    net::Client client;
    net::Request request{"GET", url, {}, std::nullopt};
    auto r = co_await client.send(std::move(request));
    if (!r) co_return;
    std::string chunk;
    (void)co_await r->read_chunk(chunk);
    ++*started;
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await never.async_wait(asio::use_awaitable);
  };
  rt->spawn(threads[0], "late", late(server.url("/late"), Count(released), started));
  rt->spawn(threads[1], "stalled", stalled(server.url("/huge"), Count(released), started));
  ASSERT_TRUE(eventually([&] { return started->load() == 2 && server.request_count() == 2; }));
  rt.reset();
  EXPECT_EQ(released->load(), 2);
}

INSTANTIATE_TEST_SUITE_P(FromWorkersAndTransferThreads, HttpClientTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "TransferThread" : "Workers";
                         });

}  // namespace
}  // namespace kestro::test
