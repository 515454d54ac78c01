/*
 * Runs ApiClient over loopback HTTP against a fake backend and checks both ends: the value or
 * error that the caller gets, and the requests that the server logged. A test that needs a server
 * builds its own, and run blocks until a call has ended, so the log keeps the order in which the
 * test made its calls. Routes set on the server decide the answer for a method and path; that is
 * how statuses, malformed bodies and redirects are fed in. The tests of base URLs and of the
 * closed port need no backend. The fixture clears the environment before a test creates its first
 * client.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/session/api_client.hpp"
#include "support/block_on.hpp"
#include "support/expected_of.hpp"
#include "support/fake_backend.hpp"
#include "support/sandbox.hpp"

namespace kestro::test {
namespace {

using session::ApiClient;
using session::ApiError;

// GoogleTest builds a new fixture for each test, so base URLs, environment changes and the runtime
// do not carry over from one test to the next. The clients and servers in a test body are
// destroyed before rt, and rt before env.
class ApiClientTest : public ::testing::Test {
 protected:
  ApiClientTest() {
    // Values from the developer's shell would change the results: a proxy could take the loopback
    // calls elsewhere, and a preset base URL would break BaseUrls, which starts by expecting none.
    for (const char* v : {"KESTRO_API_URL", "KESTRO_INTERNAL_SECRET", "KESTRO_LAUNCHER_HTTP_ALLOW_INSECURE",
                          "http_proxy", "all_proxy", "ALL_PROXY"}) {
      env.unset(v);
    }
  }

  // A client whose launcher and game "g1" calls go to the fake backend.
  ApiClient client_for(const FakeBackend& backend) {
    // Both bases are needed. Launcher calls use the default one and never a game's own, while
    // calls for "g1" look for that game's base first.
    ApiClient api;
    api.set_default_api_base_url(backend.api_base());
    api.set_game_api_base_url("g1", backend.api_base());
    return api;
  }

  template <class T>
  T run(Task<T> task) {
    // The task is moved into block_on, so a call is spent once it has been run; each request needs
    // a new task.
    return block_on(rt, std::move(task));
  }

  ScopedEnv env;
  Runtime rt{Runtime::Options{2, 4}};
};

// Each step feeds the next: the exchange gives the refresh token, the refresh gives the access
// token for the account calls, and the created account's id is the one deleted. The order is also
// that of the log checked at the end.
TEST_F(ApiClientTest, TheEightCallsAgainstTheBackend) {
  FakeBackend backend;
  backend.add_game_account(FakeBackend::owned_account("ga-1", "alice"));
  backend.add_shared_game_account(FakeBackend::shared_account("share-1", "bob"));
  const ApiClient api = client_for(backend);
  // This is a copy taken before the renewal. The backend's current JWT changes when it renews, and
  // the copy is what lets the test see the difference.
  const std::string jwt = backend.launcher_jwt();

  const auto verified = run(api.verify_launcher_jwt(jwt));
  // The text after << is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a value. ASSERT also ends the test before the value is read below.
  ASSERT_TRUE(verified) << verified.error().display();
  EXPECT_EQ(verified->email, "player@kestro.example");
  EXPECT_EQ(verified->status, 1);

  const auto tokens = run(api.exchange_launcher_jwt(jwt));
  ASSERT_TRUE(tokens) << tokens.error().display();
  EXPECT_EQ(tokens->access_token, backend.access_token());

  const auto renewed = run(api.renew_launcher_jwt(jwt));
  ASSERT_TRUE(renewed) << renewed.error().display();
  EXPECT_EQ(renewed->launcher_jwt, backend.launcher_jwt());
  EXPECT_NE(renewed->launcher_jwt, jwt);

  const auto refreshed = run(api.refresh_access_token("g1", tokens->refresh_token));
  ASSERT_TRUE(refreshed) << refreshed.error().display();
  const std::string access = refreshed->access_token;

  const auto owned = run(api.fetch_game_accounts("g1", access));
  ASSERT_TRUE(owned) << owned.error().display();
  ASSERT_EQ(owned->game_accounts.size(), 1u);
  EXPECT_EQ(owned->game_accounts[0].username, "alice");
  // An account without a known level gives an empty optional, not level 0.
  EXPECT_FALSE(owned->game_accounts[0].last_character_level.has_value());

  const auto shared = run(api.fetch_shared_game_accounts("g1", access));
  ASSERT_TRUE(shared) << shared.error().display();
  ASSERT_EQ(shared->shared_game_accounts.size(), 1u);
  EXPECT_EQ(shared->shared_game_accounts[0].permission, "play");

  const auto created = run(api.create_remote_game_account("g1", access, "carol"));
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(created->username, "carol");

  const auto deleted = run(api.delete_remote_game_account("g1", access, created->id));
  EXPECT_TRUE(deleted) << deleted.error().display();
  // Only alice's account is left: carol's was added by the create call and taken away by the
  // delete. Bob's is kept in the separate shared list.
  EXPECT_EQ(backend.game_accounts().size(), 1u);

  const auto log = backend.server().requests();
  // The loop below indexes expected by the log's length, so a wrong count has to stop the test
  // here.
  ASSERT_EQ(log.size(), 8u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"POST", "/api/v1/launcher/verify"}, {"POST", "/api/v1/launcher/exchange"},
      {"POST", "/api/v1/launcher/renew"},  {"POST", "/api/v1/auth/refresh"},
      {"GET", "/api/v1/game-accounts"},    {"GET", "/api/v1/game-accounts/shared"},
      {"POST", "/api/v1/game-accounts"},   {"DELETE", "/api/v1/game-accounts/" + created->id}};
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].method, expected[i].first);
    EXPECT_EQ(log[i].target, expected[i].second);
    EXPECT_FALSE(log[i].header("user-agent").has_value()) << log[i].target;
  }
  // The launcher JWT travels as a bearer header and the request has no body. The refresh, at index
  // 3, does the reverse: its token is in the JSON body and there is no authorization header.
  EXPECT_EQ(log[0].header("authorization"), "Bearer " + jwt);
  EXPECT_EQ(log[0].body, "");
  EXPECT_FALSE(log[3].header("authorization").has_value());
  EXPECT_EQ(log[3].body, R"({"refresh_token":")" + tokens->refresh_token + R"("})");
  EXPECT_EQ(log[3].header("content-type"), "application/json");
  EXPECT_EQ(log[6].body, R"({"username":"carol"})");
  // Index 4 is the first account call, which must carry the access token that came from the
  // refresh.
  EXPECT_EQ(log[4].header("authorization"), "Bearer " + access);
}

// Every case gives the same call another answer, so kind and text depend on the reply alone. A
// two-factor marker in the body outranks the status: 403 with two_factor and 500 with 2fa_required
// both become TwoFactorRequired. The match is case-sensitive, so 403 with TWO_FACTOR stays a
// ServerError.
TEST_F(ApiClientTest, FailedStatusesBecomeTheirErrors) {
  FakeBackend backend;
  auto& server = backend.server();
  const ApiClient api = client_for(backend);
  struct Case {
    Reply reply;
    ApiError::Kind kind;
    std::string display;
  };
  // The last four cases fix how an error body becomes UTF-8. A declared charset is followed,
  // quoted or not: byte FC in ISO-8859-1 becomes C3 BC. A byte order mark FF FE selects UTF-16
  // little-endian, so the bytes of "o\0k\0" read as "ok"; the length 6 is given because the text
  // contains NUL bytes. With no charset named, a byte that is not valid UTF-8 becomes the
  // replacement character EF BF BD.
  const std::vector<Case> cases = {
      {Reply::text(401, "token expired"), ApiError::Kind::Unauthorized, "Unauthorized: token expired"},
      {Reply::text(400, "bad username"), ApiError::Kind::BadRequest, "Bad request: bad username"},
      {Reply::text(403, R"({"error":"two_factor"})"), ApiError::Kind::TwoFactorRequired,
       "Two-factor authentication required"},
      {Reply::text(500, "2fa_required"), ApiError::Kind::TwoFactorRequired, "Two-factor authentication required"},
      {Reply::text(403, "forbidden here"), ApiError::Kind::ServerError,
       "Server error: HTTP 403 Forbidden: forbidden here"},
      {Reply::text(403, "TWO_FACTOR"), ApiError::Kind::ServerError, "Server error: HTTP 403 Forbidden: TWO_FACTOR"},
      {Reply::text(404, "no such account"), ApiError::Kind::NotFound, "Not found: no such account"},
      {Reply::with_status(500), ApiError::Kind::ServerError, "Server error: HTTP 500 Internal Server Error: "},
      {Reply::text(599, "odd"), ApiError::Kind::ServerError, "Server error: HTTP 599 <unknown status code>: odd"},
      {Reply::text(401,
                   "Ung\xFC"
                   "ltig",
                   "text/plain; charset=ISO-8859-1"),
       ApiError::Kind::Unauthorized,
       "Unauthorized: Ung\xC3\xBC"
       "ltig"},
      {Reply::text(401,
                   std::string("\xFF\xFE"
                               "o\0k\0",
                               6),
                   "text/plain"),
       ApiError::Kind::Unauthorized, "Unauthorized: ok"},
      {Reply::text(401, "bad \xFF byte", "text/plain"), ApiError::Kind::Unauthorized,
       "Unauthorized: bad \xEF\xBF\xBD byte"},
      {Reply::text(401, "caf\xE9", "text/plain; charset=\"windows-1252\""), ApiError::Kind::Unauthorized,
       "Unauthorized: caf\xC3\xA9"},
  };
  for (const Case& c : cases) {
    // Setting the route again replaces the reply of the previous case.
    server.route("POST", "/api/v1/launcher/verify", c.reply);
    const auto r = run(api.verify_launcher_jwt("jwt"));
    ASSERT_FALSE(r) << c.display;
    EXPECT_EQ(r.error().kind(), c.kind) << c.display;
    EXPECT_EQ(r.error().display(), c.display);
  }
  // The body is not read for a successful delete, and a failed one maps alike.
  server.route("DELETE", "/api/v1/game-accounts/*", Reply::text(404, "gone"));
  // error_of takes the error out of the result, so this also needs the delete to have failed.
  EXPECT_EQ(test::error_of(run(api.delete_remote_game_account("g1", "t", "x"))).display(), "Not found: gone");
}

// A 200 answer whose body does not fit the expected shape is reported with kind ServerError and
// the text "invalid response", although the status was a success.
TEST_F(ApiClientTest, UnreadableSuccessBodiesAreNetworkErrors) {
  FakeBackend backend;
  auto& server = backend.server();
  const ApiClient api = client_for(backend);
  // The closing brace is left off on purpose, so that a case can add more fields to the account
  // before it closes the object.
  const std::string ok_account = R"({"id":"a","username":"u")";
  struct Case {
    std::string path;
    std::string body;
    bool ok;
  };
  // Required fields must be there with the right type, and nothing may follow the object. Unknown
  // fields are ignored. A verify status of 40000 is out of range while -2 is accepted. A level may
  // be null, but not negative or fractional. One bad account, such as the one without a username,
  // fails the whole list.
  const std::vector<Case> cases = {
      {"/api/v1/launcher/verify", R"({"web_account_id":"w","status":1})", false},
      {"/api/v1/launcher/verify", R"({"web_account_id":"w","email":"e","status":"1"})", false},
      {"/api/v1/launcher/verify", R"({"web_account_id":"w","email":"e","status":40000})", false},
      {"/api/v1/launcher/verify", R"({"web_account_id":"w","email":"e","status":1} x)", false},
      {"/api/v1/launcher/verify", R"({"web_account_id":"w","email":null,"status":1})", false},
      {"/api/v1/launcher/verify", R"({"web_account_id":"w","email":"e","status":-2,"extra":[1]})", true},
      {"/api/v1/game-accounts", R"({"game_accounts":[)" + ok_account + R"(},{"id":"b"}]})", false},
      {"/api/v1/game-accounts", R"({"game_accounts":[)" + ok_account + R"(,"last_character_level":-1}]})", false},
      {"/api/v1/game-accounts", R"({"game_accounts":[)" + ok_account + R"(,"last_character_level":4.5}]})", false},
      {"/api/v1/game-accounts",
       R"({"game_accounts":[)" + ok_account + R"(,"last_character_level":null,"status":null}]})", true},
  };
  for (const Case& c : cases) {
    // The path decides both the route's method and which client call is made below: account lists
    // are fetched with GET, verify is a POST.
    const std::string method = c.path == "/api/v1/game-accounts" ? "GET" : "POST";
    server.route(method, c.path, Reply::json(200, c.body));
    if (method == "POST") {
      const auto r = run(api.verify_launcher_jwt("jwt"));
      EXPECT_EQ(r.has_value(), c.ok) << c.body;
      if (!r) {
        EXPECT_EQ(r.error().kind(), ApiError::Kind::ServerError) << c.body;
        // rfind with position 0 tests for a prefix. What follows it is the parser's own wording
        // and is left open.
        EXPECT_EQ(r.error().display().rfind("Server error: invalid response: ", 0), 0u) << r.error().display();
      }
    } else {
      const auto r = run(api.fetch_game_accounts("g1", "t"));
      EXPECT_EQ(r.has_value(), c.ok) << c.body;
      if (!r) {
        EXPECT_EQ(r.error().kind(), ApiError::Kind::ServerError) << c.body;
      }
    }
  }
}

// An answer too large for an API answer is not read whole: a success is a network error, a
// failure keeps its status without the body.
TEST_F(ApiClientTest, OversizedAnswersAreNotReadWhole) {
  FakeBackend backend;
  const ApiClient api = client_for(backend);
  Reply huge;
  // 800u << 20 is 800 MiB, fifty times the 16 MiB limit named in the error, and it still fits in
  // 32 bits.
  huge.generated_body = 800u << 20;
  // Without an announced length the client can notice the excess only by counting what it
  // receives.
  huge.unannounced_length = true;
  backend.server().route("POST", "/api/v1/launcher/verify", huge);
  const auto verified = run(api.verify_launcher_jwt("jwt"));
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().display(), "Network error: response body larger than 16 MiB");

  huge.status = 500;
  backend.server().route("POST", "/api/v1/launcher/verify", huge);
  const auto failed = run(api.verify_launcher_jwt("jwt"));
  ASSERT_FALSE(failed);
  // The status survives, and "Unknown error" stands in for the unread body. An empty body is
  // different: there the text simply ends after the colon.
  EXPECT_EQ(failed.error().display(), "Server error: HTTP 500 Internal Server Error: Unknown error");
}

// The steps build on one another: no base at all, then only a game's base, then a default as well,
// then a base from the environment. Moving one changes what the later ones see.
TEST_F(ApiClientTest, BaseUrls) {
  ApiClient api;
  EXPECT_FALSE(api.default_api_base_url().has_value());
  const auto launcher = run(api.verify_launcher_jwt("jwt"));
  EXPECT_EQ(test::error_of(launcher).display(),
            "Not configured: API base URL not configured. Waiting for vaziza data.");
  const auto game = run(api.fetch_game_accounts("g1", "t"));
  EXPECT_EQ(test::error_of(game).display(), "Not configured: API base URL not configured for this game.");

  // A game's own base is used for its calls only; the launcher's calls never use it.
  api.set_game_api_base_url("g1", "https://g1.example/api");
  // Base and path are joined as plain strings, so the base brings no slash at its end and the path
  // starts with one.
  EXPECT_EQ(api.game_api_url("g1", "/v1/x").value(), "https://g1.example/api/v1/x");
  EXPECT_EQ(test::error_of(api.launcher_api_url("/v1/x")).kind(), ApiError::Kind::NotConfigured);
  // "g2" has no base of its own and there is no default yet. Once the default is set, the same
  // call falls back to it.
  EXPECT_EQ(test::error_of(api.game_api_url("g2", "/v1/x")).kind(), ApiError::Kind::NotConfigured);
  api.set_default_api_base_url("https://default.example/api/");
  // The base's trailing slash is kept, which gives the double slash: ".../api/" plus "/v1/x" is
  // ".../api//v1/x".
  EXPECT_EQ(api.game_api_url("g2", "/v1/x").value(), "https://default.example/api//v1/x");
  EXPECT_EQ(api.game_api_url("g1", "/v1/x").value(), "https://g1.example/api/v1/x");
  EXPECT_EQ(api.launcher_api_url("/v1/x").value(), "https://default.example/api//v1/x");

  // Copies share the stores.
  ApiClient copy = api;
  copy.set_game_api_base_url("g2", "https://g2.example/api");
  EXPECT_EQ(api.api_base_for_game("g2"), "https://g2.example/api");

  // The environment's base is taken verbatim: an empty value is a base, and not a usable one.
  env.set("KESTRO_API_URL", "");
  ApiClient empty;
  // The optional holds an empty string here; it is not an empty optional. That is why the call
  // below gets past the "not configured" check and fails only when its URL is built.
  EXPECT_EQ(empty.default_api_base_url(), "");
  const auto relative = run(empty.verify_launcher_jwt("jwt"));
  EXPECT_EQ(test::error_of(relative).kind(), ApiError::Kind::Network);
  EXPECT_EQ(test::error_of(relative).display(), "Network error: builder error: relative URL without a base");

  env.set("KESTRO_INTERNAL_SECRET", "s3cret");
  // A client created now sees the secret, while the one created before the variable was set does
  // not: the secret is not looked up again later.
  EXPECT_TRUE(ApiClient().has_internal_secret());
  EXPECT_FALSE(empty.has_internal_secret());
}

// The base is the URL up to and including "/api" in its path; the rest of the path and the query
// are dropped. An "api" in the host name or in the query does not count, and a URL without "/api"
// in its path gives no base. A bare path works too: "/api/launcher-auth" gives "/api".
TEST_F(ApiClientTest, ApiBaseFromAuthUrl) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://site.example/api/launcher-auth?redirect=x", "https://site.example/api"},
      {"https://site.example/portal/api/launcher-auth", "https://site.example/portal/api"},
      {"https://site.example:8443/api", "https://site.example:8443/api"},
      {"https://api.site.example/api/launcher-auth", "https://api.site.example/api"},
      {"https://api.site.example/login", std::nullopt},
      {"https://site.example/login?next=/api/x", std::nullopt},
      {"https://site.example", std::nullopt},
      {"/api/launcher-auth", "/api"},
      {"", std::nullopt},
  };
  for (const auto& [url, base] : cases) EXPECT_EQ(session::api_base_from_auth_url(url), base) << url;
}

TEST_F(ApiClientTest, CredentialsStayOnTheirOriginAndOffPlainHttp) {
  FakeBackend backend;
  // It has the same host as the backend but another port, which is enough to make it another
  // origin.
  LoopbackServer other;
  other.route("*", "/*", Reply::json(200, R"({"launcher_jwt":"from-elsewhere"})"));
  auto& server = backend.server();
  const ApiClient api = client_for(backend);

  // Same origin: the token follows; another origin (another port): it does not.
  server.route("POST", "/api/v1/launcher/renew",
               Reply::with_status(307).with_header("Location", "/api/v1/launcher/renew2"));
  server.route("POST", "/api/v1/launcher/renew2", Reply::json(200, R"({"launcher_jwt":"same-origin"})"));
  EXPECT_EQ(run(api.renew_launcher_jwt("jwt"))->launcher_jwt, "same-origin");
  // The last logged request is the one to renew2, so this header shows that the token was sent
  // again after the redirect.
  EXPECT_EQ(server.requests().back().header("authorization"), "Bearer jwt");

  server.route("POST", "/api/v1/launcher/renew", Reply::with_status(307).with_header("Location", other.url("/steal")));
  EXPECT_EQ(run(api.renew_launcher_jwt("jwt"))->launcher_jwt, "from-elsewhere");
  ASSERT_EQ(other.request_count(), 1u);
  EXPECT_FALSE(other.requests()[0].header("authorization").has_value());
  // A 307 redirect keeps the method, so the request arrives as a POST even though its token was
  // removed.
  EXPECT_EQ(other.requests()[0].method, "POST");

  // Plain http to a host that is not loopback is refused before anything is sent.
  server.route("POST", "/api/v1/launcher/renew",
               Reply::with_status(302).with_header("Location", "http://backend.kestro.example/x?t=1"));
  const auto downgraded = run(api.renew_launcher_jwt("jwt"));
  // The message names the host but puts "..." in place of the path and query, so values in a
  // redirect URL do not reach the error text.
  EXPECT_EQ(test::error_of(downgraded).display(),
            "Network error: HTTPS required for http://backend.kestro.example/...");
  // The same refusal applies to a client's first request, not just to a redirect. Loopback is
  // exempt, or the fake backend itself could not be used.
  ApiClient remote;
  remote.set_default_api_base_url("http://backend.kestro.example/api");
  EXPECT_EQ(test::error_of(run(remote.verify_launcher_jwt("jwt"))).display(),
            "Network error: HTTPS required for http://backend.kestro.example/...");
}

TEST_F(ApiClientTest, AccountIdsStayOnePathSegment) {
  FakeBackend backend;
  const ApiClient api = client_for(backend);
  // The results are ignored because only the request target matters. An id must be percent-encoded
  // as a whole: a raw "/" would add a segment, ".." would step up the path, and "?" or "#" would
  // end it.
  for (const std::string id : {"a/b c", "..", "x?y#z", "caf\xC3\xA9"}) {
    (void)run(api.delete_remote_game_account("g1", backend.access_token(), id));
  }
  const auto log = backend.server().requests();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].target, "/api/v1/game-accounts/a%2Fb%20c");
  EXPECT_EQ(log[1].target, "/api/v1/game-accounts/%2E%2E");
  EXPECT_EQ(log[2].target, "/api/v1/game-accounts/x%3Fy%23z");
  // Characters outside ASCII are encoded byte by byte from their UTF-8 form, here C3 A9.
  EXPECT_EQ(log[3].target, "/api/v1/game-accounts/caf%C3%A9");
}

TEST_F(ApiClientTest, ClosedPortIsANetworkErrorWithoutThePath) {
  std::uint16_t port;
  {
    // The server takes a port and gives it up at the end of this block, which leaves a port number
    // where nothing is expected to listen.
    LoopbackServer gone;
    port = gone.port();
  }
  ApiClient api;
  api.set_default_api_base_url("http://127.0.0.1:" + std::to_string(port) + "/api");
  const auto r = run(api.verify_launcher_jwt("jwt"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ApiError::Kind::Network);
  const std::string text = r.error().display();
  // Only the prefix is compared, because the reason after it comes from the failed connection.
  EXPECT_EQ(
      text.rfind("Network error: error sending request for url (http://127.0.0.1:" + std::to_string(port) + "/...): ",
                 0),
      0u)
      << text;
  EXPECT_EQ(text.find("/v1/launcher"), std::string::npos) << text;
}

}  // namespace
}  // namespace kestro::test
