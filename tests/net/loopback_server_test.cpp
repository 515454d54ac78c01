// The loopback servers themselves, driven by plain libcurl so that a fault in the fixture is not
// mistaken for one in the launcher's HTTP client.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>

#include "support/fake_backend.hpp"
#include "support/loopback_server.hpp"
#include "support/test_ca.hpp"
#include "support/wait.hpp"

namespace kestro::test {
namespace {

// What one transfer came to. status stays 0 when no response arrived, so a dropped connection
// shows in code alone.
struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string headers;
};

// `got`, when given, counts the body's bytes as they come.
Fetched fetch(const std::string& url, const std::string& method = "GET", const std::string& body = "",
              bool trust_ca = true, curl_slist* headers = nullptr, std::atomic<std::size_t>* got = nullptr) {
  Fetched out;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // fetch runs on two threads at once in the held-answers test, and libcurl's signal-based
  // timeouts do not suit a threaded process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // An empty proxy name overrides any proxy set in the environment, which could otherwise take the
  // loopback requests.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  // Limits the whole transfer to 20 seconds, time spent at a Hold included, so a server that never
  // finishes gives a timeout error rather than a hung test.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
  // HEAD needs NOBODY: with only the method word changed, libcurl would wait for the body that
  // Content-Length announces.
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // libcurl keeps only the pointer, so body must live until the transfer ends, and it measures the
  // text up to its first NUL. An empty body sets nothing: a POST then differs from a GET only in
  // its method word.
  if (!body.empty()) curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_blob blob{};
  // Without the test CA, libcurl falls back on its default certificates, which is how the HTTPS
  // test gets its refusal.
  if (trust_ca) {
    const auto& ca = test_certificates().ca_pem;
    blob = {const_cast<char*>(ca.data()), ca.size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  }
  // The unary plus turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs. Returning anything but s * n would make libcurl abort the transfer.
  auto append = +[](char* p, size_t s, size_t n, void* ud) -> size_t {
    static_cast<std::string*>(ud)->append(p, s * n);
    return s * n;
  };
  struct Sink {
    std::string* body;
    std::atomic<std::size_t>* got;
  } sink{&out.body, got};
  auto take = +[](char* p, size_t s, size_t n, void* ud) -> size_t {
    auto* to = static_cast<Sink*>(ud);
    to->body->append(p, s * n);
    // Counted after the append, and atomic because the test reads it while the transfer runs; the
    // body itself may be read only once fetch has returned.
    if (to->got) *to->got += s * n;
    return s * n;
  };
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, take);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, append);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &out.headers);
  out.code = curl_easy_perform(c);
  // Has to come before the cleanup, which frees the handle the status is read from.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_cleanup(c);
  return out;
}

TEST(LoopbackServer, RoutesAnswerAndTheLogKeepsWhatWasSent) {
  LoopbackServer server;
  server.route("POST", "/exact", Reply::json(201, R"({"ok":true})").with_header("X-Extra", "1"));
  server.route("GET", "/files/*", [](const RecordedRequest& r) { return Reply::text(200, "prefix:" + r.path); });
  // Both this route and the wildcard above match /files/special; the exact one is expected to
  // answer.
  server.route("GET", "/files/special", Reply::text(200, "exact wins"));
  // Two replies for the three fetches below, which expect 503, 200, 200: the last reply repeats
  // once the sequence is used up.
  server.route_sequence("GET", "/flaky", {Reply::with_status(503), Reply::with_status(200)});

  curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer abc");
  const auto posted = fetch(server.url("/exact?x=1&y=2"), "POST", "{\"a\":1}", true, headers);
  // libcurl does not copy the header list, so it is freed only after the fetch.
  curl_slist_free_all(headers);
  EXPECT_EQ(posted.code, CURLE_OK);
  EXPECT_EQ(posted.status, 201);
  EXPECT_EQ(posted.body, R"({"ok":true})");
  EXPECT_NE(posted.headers.find("X-Extra: 1"), std::string::npos);

  EXPECT_EQ(fetch(server.url("/files/a/b")).body, "prefix:/files/a/b");
  EXPECT_EQ(fetch(server.url("/files/special")).body, "exact wins");
  EXPECT_EQ(fetch(server.url("/nowhere")).status, 404);
  EXPECT_EQ(fetch(server.url("/exact"), "DELETE").status, 404);
  EXPECT_EQ(fetch(server.url("/flaky")).status, 503);
  EXPECT_EQ(fetch(server.url("/flaky")).status, 200);
  EXPECT_EQ(fetch(server.url("/flaky")).status, 200);

  const auto log = server.requests();
  // One POST and seven fetches after it: requests answered with 404 are logged too.
  ASSERT_EQ(log.size(), 8u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].target, "/exact?x=1&y=2");
  EXPECT_EQ(log[0].path, "/exact");
  EXPECT_EQ(log[0].query, "x=1&y=2");
  // Sent as "Authorization" and asked for in capitals: the lookup must ignore case.
  EXPECT_EQ(log[0].header("AUTHORIZATION"), "Bearer abc");
  EXPECT_EQ(log[0].body, "{\"a\":1}");
  EXPECT_FALSE(log[1].header("authorization").has_value());
}

TEST(LoopbackServer, HttpsIsTrustedOnlyThroughTheTestCa) {
  LoopbackServer server(LoopbackServer::Tls::On);
  server.route("GET", "/hello", Reply::text(200, "hi"));
  EXPECT_EQ(server.origin().rfind("https://127.0.0.1:", 0), 0u);
  const auto trusted = fetch(server.url("/hello"));
  EXPECT_EQ(trusted.code, CURLE_OK);
  EXPECT_EQ(trusted.body, "hi");
  const auto untrusted = fetch(server.url("/hello"), "GET", "", /*trust_ca=*/false);
  EXPECT_EQ(untrusted.code, CURLE_PEER_FAILED_VERIFICATION);
  // The refused handshake never became a request, so only the trusted fetch counts.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(LoopbackServer, GeneratedBodiesCutAndDroppedConnections) {
  LoopbackServer server(LoopbackServer::Tls::On);
  Reply big;
  big.generated_body = 3'000'000;
  server.route("GET", "/big", big);
  // The copy keeps the generated length of 3,000,000 but stops after 100,000 bytes, and that
  // shortfall is what libcurl reports as a partial file.
  Reply cut = big;
  cut.cut_after = 100'000;
  server.route("GET", "/cut", cut);
  server.route("GET", "/drop", Reply::dropped());
  server.route("HEAD", "/big", big);

  const auto whole = fetch(server.url("/big"));
  EXPECT_EQ(whole.code, CURLE_OK);
  EXPECT_EQ(whole.body, pattern_bytes(0, 3'000'000));
  // The pattern depends on the offset alone: ten bytes generated from 70,000 equal the same slice
  // of the whole body.
  EXPECT_EQ(pattern_bytes(70'000, 10), whole.body.substr(70'000, 10));

  const auto partial = fetch(server.url("/cut"));
  EXPECT_EQ(partial.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(partial.body.size(), 100'000u);

  EXPECT_EQ(fetch(server.url("/drop")).code, CURLE_GOT_NOTHING);

  const auto head = fetch(server.url("/big"), "HEAD");
  EXPECT_EQ(head.code, CURLE_OK);
  EXPECT_TRUE(head.body.empty());
  EXPECT_NE(head.headers.find("Content-Length: 3000000"), std::string::npos);
}

// Answers held at a Hold wait there without holding a server thread (the server has two: two held
// answers leave another route answering), send what the test lets through, and go on once it
// opens.
TEST(LoopbackServer, HeldAnswersWaitForTheTestWithoutHoldingAThread) {
  LoopbackServer server;
  const auto hold = std::make_shared<Hold>();
  Reply held;
  held.generated_body = 1'000'000;
  held.hold = hold;
  held.hold_at = 300'000;
  server.route("GET", "/held", held);
  server.route("GET", "/free", Reply::text(200, "free"));
  // Declared before the futures so that it outlives them: a future from std::async waits in its
  // destructor for its fetch, which may still be adding to these counters.
  std::atomic<std::size_t> got[2] = {0, 0};
  std::future<Fetched> fetched[2];
  for (int i = 0; i < 2; ++i) {
    fetched[i] = std::async(std::launch::async,
                            [&, i] { return fetch(server.url("/held"), "GET", "", true, nullptr, &got[i]); });
  }
  // A failed check ends the test at once: the fetches are let go before they are waited for.
  const struct OpenOnExit {
    Hold& hold;
    ~OpenOnExit() { hold.open(); }
  } open_on_exit{*hold};
  // Waits for the byte counts as well as the Hold, since the server can reach the Hold before the
  // client has received all 300,000 bytes.
  ASSERT_TRUE(eventually([&] { return hold->reached() == 2 && got[0] == 300'000 && got[1] == 300'000; }));
  EXPECT_EQ(fetch(server.url("/free")).body, "free");
  hold->let_through(1000);
  // 2 * 300,000 + 1,000: the allowance is shared between the answers, as 1,000 for each would give
  // 602,000. Only the sum is checked because the split between them is not fixed.
  ASSERT_TRUE(eventually([&] { return got[0] + got[1] == 601'000; }));
  hold->open();
  for (auto& f : fetched) {
    const Fetched whole = f.get();
    EXPECT_EQ(whole.code, CURLE_OK);
    EXPECT_EQ(whole.body, pattern_bytes(0, 1'000'000));
  }
}

TEST(FakeBackend, TokensGateTheRoutesAndAccountsChange) {
  FakeBackend backend;
  // curl_slist_append copies the text, so the temporary string may go; the caller frees the
  // returned list.
  const auto bearer = [](const std::string& token) {
    return curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
  };
  curl_slist* jwt = bearer(backend.launcher_jwt());
  EXPECT_EQ(fetch(backend.api_base() + "/v1/launcher/verify", "POST", "", true, jwt).status, 200);
  const auto exchanged = fetch(backend.api_base() + "/v1/launcher/exchange", "POST", "", true, jwt);
  curl_slist_free_all(jwt);
  EXPECT_NE(exchanged.body.find(backend.access_token()), std::string::npos);
  EXPECT_EQ(fetch(backend.api_base() + "/v1/launcher/verify", "POST").status, 401);

  curl_slist* access = bearer(backend.access_token());
  const auto created = fetch(backend.api_base() + "/v1/game-accounts", "POST", R"({"username":"alice"})", true, access);
  EXPECT_EQ(created.status, 201);
  const auto id = nlohmann::json::parse(created.body).at("id").get<std::string>();
  EXPECT_EQ(backend.game_accounts().size(), 1u);
  EXPECT_EQ(fetch(backend.api_base() + "/v1/game-accounts/" + id, "DELETE", "", true, access).status, 204);
  // The same request again: the first one removed the account, so its id is no longer found.
  EXPECT_EQ(fetch(backend.api_base() + "/v1/game-accounts/" + id, "DELETE", "", true, access).status, 404);
  curl_slist_free_all(access);
  EXPECT_TRUE(backend.game_accounts().empty());
}

}  // namespace
}  // namespace kestro::test
