/*
 * Follows the auth session from its stored file to the access tokens made from it. AuthSessionTest
 * covers loading, saving and clearing in a sandboxed config folder; AccessTokenTest adds a fake
 * backend and a clock that the test sets, to see when a held token is reused, refreshed or
 * replaced through the launcher JWT exchange. Session fields are read and written through the
 * guard from auth.lock(), kept in a short scope so that the next session call can take it. The
 * concurrency tests hold a backend answer back, change the session or add callers meanwhile, and
 * then release it. Log lines are checked as part of the behaviour.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/session/auth_session.hpp"
#include "support/app_harness.hpp"
#include "support/block_on.hpp"
#include "support/expected_of.hpp"
#include "support/fake_backend.hpp"
#include "support/log_capture.hpp"
#include "support/sandbox.hpp"

namespace kestro::test {
namespace {

using namespace std::chrono_literals;
using session::ApiClient;
using session::ApiError;
using session::AuthSession;
using session::LoadOutcome;

// Keeps the permission bits and masks out the file type. If stat fails the result is 0, so a
// missing file shows up as a failed comparison with 0600 or 0700.
unsigned file_mode(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// sandbox is declared before rt and so outlives it: load and save are given the runtime and work
// on files in the sandbox's folder.
class AuthSessionTest : public ::testing::Test {
 protected:
  AuthSessionTest() {
    // The sandbox already exists when this body runs, so these variables are removed from the
    // environment that it has set up.
    for (const char* v : {"KESTRO_API_URL", "KESTRO_LAUNCHER_HTTP_ALLOW_INSECURE", "KESTRO_LAUNCHER_LOG_FULL_URLS",
                          "http_proxy", "all_proxy", "ALL_PROXY"}) {
      sandbox.env().unset(v);
    }
  }

  template <class T>
  T run(Task<T> task) {
    return block_on(rt, std::move(task));
  }

  std::filesystem::path session_file() const { return sandbox.config_dir() / "auth_session.json"; }

  Sandbox sandbox;
  Runtime rt{Runtime::Options{2, 4}};
};

// Only a non-empty launcher_jwt string counts as a stored session. No file, an empty object, null
// and "" all end as NoStoredSession, without an error. Trailing text and a repeated key are parse
// errors, while bytes that are not UTF-8 already fail as a read error. In each failing case the
// session stays without a JWT.
TEST_F(AuthSessionTest, LoadReadsOnlyTheLauncherJwt) {
  struct Case {
    std::optional<std::string> file;  // none: no file
    std::optional<std::string> jwt;   // what the session holds afterwards
    std::string log;                  // the outcome's log line (a prefix)
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "No persisted auth session found"},
      {R"({"launcher_jwt": null})", std::nullopt, "No persisted auth session found"},
      {"{}", std::nullopt, "No persisted auth session found"},
      {R"({"launcher_jwt": ""})", std::nullopt, "No persisted auth session found"},
      {R"({"other": 1, "launcher_jwt": "jwt-1"})", "jwt-1", "Auth session restored from disk"},
      {R"({"launcher_jwt": "a"} x)", std::nullopt, "Failed to load auth session: Failed to parse auth session: "},
      {R"({"launcher_jwt": "a", "launcher_jwt": "b"})", std::nullopt,
       "Failed to load auth session: Failed to parse auth session: "},
      {"{\"launcher_jwt\": \"\xff\"}", std::nullopt, "Failed to load auth session: Failed to read auth session: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("<no file>"));
    // The file of the previous case has to go, or the case without a file would load it. Removing
    // a file that does not exist is no error.
    std::filesystem::remove(session_file());
    if (c.file) write_file(session_file(), *c.file);
    // Capture starts just before the load, so the single line expected below is the load's own.
    LogCapture logs;
    AuthSession auth{ApiClient{}};
    const auto outcome = run(session::load_auth_session(rt, auth));
    EXPECT_EQ(run(auth.launcher_jwt()), c.jwt);
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.lines()[0].message.rfind(c.log, 0), 0u) << logs.lines()[0].message;
    // The expected log text also tells which result is due: a text that starts with "Failed" means
    // an error and a warning.
    if (c.log.find("Failed") == 0) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(logs.lines()[0].level, log::Level::Warn);
    } else {
      ASSERT_TRUE(outcome);
      // LoadOutcome follows from the JWT expected in the session: Restored when there is one,
      // NoStoredSession otherwise.
      EXPECT_EQ(*outcome, c.jwt ? LoadOutcome::Restored : LoadOutcome::NoStoredSession);
    }
  }
}

TEST_F(AuthSessionTest, SaveWritesThreeLinesPrivatelyAndClearKeepsTheDeviceIdentity) {
  AuthSession auth{ApiClient{}};
  {
    // The guard lives only to the end of this block, because the save after it has to get at the
    // same session.
    auto locked = run(auth.lock());
    locked->launcher_jwt = "jwt-\"1\"";
    locked->access_token = "a";
    locked->refresh_token = "r";
    locked->email = "e";
    locked->web_account_id = "w";
    locked->token_obtained_at = std::chrono::steady_clock::now();
    locked->device_id = "device";
    locked->hwid_hash = "hash";
  }
  ASSERT_TRUE(run(session::save_auth_session(rt, auth)));
  // Of all the fields set above, only the launcher JWT reaches the disk. Its quotes are escaped,
  // the indent is two spaces and there is no newline at the end.
  EXPECT_EQ(read_file(session_file()), "{\n  \"launcher_jwt\": \"jwt-\\\"1\\\"\"\n}");
  // The owner alone may read the file or enter its folder, since the file holds a credential in
  // plain text.
  EXPECT_EQ(file_mode(session_file()), 0600u);
  EXPECT_EQ(file_mode(sandbox.config_dir()), 0700u);

  run(session::clear_auth_session(rt, auth));
  EXPECT_FALSE(std::filesystem::exists(session_file()));
  {
    auto locked = run(auth.lock());
    // The condition is true as soon as one of the six optionals holds a value, so EXPECT_FALSE
    // requires all of them to be empty. The device id and hash belong to the machine, not to the
    // sign-in, and stay.
    EXPECT_FALSE(locked->launcher_jwt || locked->access_token || locked->refresh_token || locked->email ||
                 locked->web_account_id || locked->token_obtained_at);
    EXPECT_EQ(locked->device_id, "device");
    EXPECT_EQ(locked->hwid_hash, "hash");
  }
  // Saving an empty session writes null; clearing without a file is quiet.
  ASSERT_TRUE(run(session::save_auth_session(rt, auth)));
  EXPECT_EQ(read_file(session_file()), "{\n  \"launcher_jwt\": null\n}");
  std::filesystem::remove(session_file());
  LogCapture logs;
  run(session::clear_auth_session(rt, auth));
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(AuthSessionTest, BlankConfigDirVariableSavesUnderTheRoamingFolder) {
  // A value of spaces counts as not set, so the folder is not taken from it and the fallback
  // location is used.
  sandbox.env().set("KESTRO_LAUNCHER_CONFIG_DIR", "  ");
  AuthSession auth{ApiClient{}};
  // The guard is a temporary that is released at the end of this statement, before the save.
  run(auth.lock())->launcher_jwt = "jwt";
  ASSERT_TRUE(run(session::save_auth_session(rt, auth)));
  EXPECT_TRUE(std::filesystem::exists(sandbox.root() / "roaming" / "kestro-launcher" / "auth_session.json"));

  // With these three variables gone there is nothing left to derive a folder from. Save and load
  // must then both return the error instead of choosing some other place.
  sandbox.env().unset("KESTRO_LAUNCHER_CONFIG_DIR");
  sandbox.env().unset("XDG_CONFIG_HOME");
  sandbox.env().unset("HOME");
  const auto saved = run(session::save_auth_session(rt, auth));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Config directory not found");
  EXPECT_EQ(test::error_of(run(session::load_auth_session(rt, auth))), "Config directory not found");
}

// The setup hook loads the stored session before it registers it; the commands read it.
TEST_F(AuthSessionTest, StoredSessionIsLoadedAtSetupAndLogoutClearsIt) {
  // The file has to exist before AppHarness is built, because the session is loaded during its
  // setup. The log capture starts before that for the same reason.
  write_file(session_file(), R"({"launcher_jwt": "stored"})");
  LogCapture logs;
  AppHarness h;
  EXPECT_EQ(logs.messages_containing("Auth session restored from disk").size(), 1u);
  // The stored JWT alone makes the user authenticated. Email and account id are not in the file,
  // so they are null after a restart.
  EXPECT_EQ(h.call("get_auth_status").json, R"({"isAuthenticated":true,"email":null,"webAccountId":null})");
  EXPECT_EQ(h.call("logout").json, "null");
  EXPECT_FALSE(std::filesystem::exists(session_file()));
  EXPECT_EQ(h.call("get_auth_status").json, R"({"isAuthenticated":false,"email":null,"webAccountId":null})");
  // A second logout has no session and no file to remove, and still succeeds.
  const shell::Answer again = h.call("logout");
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.json, "null");
}

// Access tokens: fresh for 720 s on the session's clock, then refresh, then exchange.
class AccessTokenTest : public AuthSessionTest {
 protected:
  AccessTokenTest() {
    // The lambda holds its own shared_ptr to the time, so the clock does not depend on the
    // fixture's members. The value is atomic because token calls read it from other threads than
    // the one that sets it.
    auth.set_clock([now = now_] {
      return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(now->load()));
    });
  }

  // The time is set relative to kStart, not to the last call: at(721s) gives the same instant in
  // every round of a loop.
  void at(std::chrono::steady_clock::duration since_start) { now_->store((kStart + since_start).count()); }

  // Tokens stored at the start; `refresh` is the refresh token held (none: none held).
  void hold_tokens(std::optional<std::string> refresh, std::optional<std::string> jwt) {
    // The old tokens are reset first, so nothing from an earlier round remains. With a refresh
    // token the session also gets "access-old", dated kStart, so the token's age equals the offset
    // last given to at().
    auto locked = run(auth.lock());
    locked->launcher_jwt = std::move(jwt);
    locked->access_token.reset();
    locked->refresh_token.reset();
    locked->token_obtained_at.reset();
    if (refresh) {
      locked->access_token = "access-old";
      locked->refresh_token = std::move(refresh);
      locked->token_obtained_at = std::chrono::steady_clock::time_point(kStart);
    }
  }

  std::optional<std::string> ensure() { return run(session::ensure_access_token(auth, "g1")); }

  // Far enough from zero that at(-5s) is still a positive time.
  static constexpr std::chrono::steady_clock::duration kStart = std::chrono::hours(1000);
  std::shared_ptr<std::atomic<std::chrono::steady_clock::rep>> now_ =
      std::make_shared<std::atomic<std::chrono::steady_clock::rep>>(kStart.count());
  FakeBackend backend;
  ApiClient api;
  // Built from api while that has no base URL yet. Copies of a client share their stores, so a
  // base that a test sets on api later also applies to the calls made through auth.
  AuthSession auth{api};
};

// The limit is exact: at an age of 719 s the held token is returned without a request or a log
// line, and at 720 s it is stale.
TEST_F(AccessTokenTest, FreshFor719SecondsThenRefreshed) {
  api.set_default_api_base_url(backend.api_base());
  api.set_game_api_base_url("g1", backend.api_base());
  hold_tokens(backend.refresh_token(), backend.launcher_jwt());
  LogCapture logs;

  at(719s);
  EXPECT_EQ(ensure(), "access-old");
  at(-5s);  // a clock that reads earlier counts as no time passed
  EXPECT_EQ(ensure(), "access-old");
  EXPECT_EQ(backend.server().request_count(), 0u);
  EXPECT_TRUE(logs.lines().empty());

  at(720s);
  const auto refreshed = ensure();
  EXPECT_EQ(refreshed, backend.access_token());
  ASSERT_EQ(backend.server().request_count(), 1u);
  EXPECT_EQ(backend.server().requests()[0].path, "/api/v1/auth/refresh");
  EXPECT_EQ(logs.messages_containing("Access token stale or missing, attempting refresh").size(), 1u);
  EXPECT_EQ(logs.messages_containing("Access token refreshed via refresh_token").size(), 1u);
  {
    auto locked = run(auth.lock());
    EXPECT_EQ(locked->refresh_token, backend.refresh_token());
    // The new pair is dated by the session's clock at kStart + 720 s. The check below at 720 + 719
    // = 1439 s therefore sees an age of 719 s, still fresh.
    EXPECT_EQ(locked->token_obtained_at, std::chrono::steady_clock::time_point(kStart + 720s));
  }
  // The new pair is fresh again from the instant it was stored.
  at(720s + 719s);
  EXPECT_EQ(ensure(), backend.access_token());
  EXPECT_EQ(backend.server().request_count(), 1u);
}

TEST_F(AccessTokenTest, RefreshAnswered401FallsBackToTheExchange) {
  // Only the default base is set, so the refresh for "g1" falls back to it.
  api.set_default_api_base_url(backend.api_base());
  // The backend refuses this refresh token but accepts the launcher JWT, so the first step fails
  // and the second can succeed.
  hold_tokens("revoked-refresh", backend.launcher_jwt());
  at(721s);
  LogCapture logs;
  const auto exchanged = ensure();
  EXPECT_EQ(exchanged, backend.access_token());
  const auto requests = backend.server().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/api/v1/auth/refresh");
  EXPECT_EQ(requests[1].path, "/api/v1/launcher/exchange");
  EXPECT_EQ(logs.messages_containing(
                    "Refresh token failed: Unauthorized: invalid or expired token, trying launcher JWT exchange")
                .size(),
            1u);
  EXPECT_EQ(logs.messages_containing("Access token refreshed via launcher JWT exchange").size(), 1u);
  // The exchange returns a complete pair, and its refresh token takes the place of the revoked
  // one.
  EXPECT_EQ(run(auth.lock())->refresh_token, backend.refresh_token());
  // The access token itself must not appear anywhere in the log.
  EXPECT_EQ(logs.everything().find(backend.access_token()), std::string::npos);
}

// ensure_access_token tries the refresh token if there is one, then the launcher JWT if there is
// one, and otherwise returns nothing. A step whose token is missing is skipped without a log line,
// so with nothing held only the first message appears.
TEST_F(AccessTokenTest, WithoutUsableTokensTheStepsEndAsLogged) {
  struct Case {
    const char* name;
    bool configured;
    std::optional<std::string> refresh;
    std::optional<std::string> jwt;
    bool expect_token;
    std::vector<std::string> messages;  // in order
  };
  const std::vector<Case> cases = {
      {"no refresh token: straight to the exchange",
       true,
       std::nullopt,
       "launcher-jwt-1",
       true,
       {"Access token stale or missing, attempting refresh", "Access token refreshed via launcher JWT exchange"}},
      {"nothing held", true, std::nullopt, std::nullopt, false, {"Access token stale or missing, attempting refresh"}},
      {"exchange refused",
       true,
       std::nullopt,
       "unknown-jwt",
       false,
       {"Access token stale or missing, attempting refresh",
        "Launcher JWT exchange also failed: Unauthorized: invalid or expired token"}},
      {"no base URL at all",
       false,
       "refresh",
       "jwt",
       false,
       {"Access token stale or missing, attempting refresh",
        "Refresh token failed: Not configured: API base URL not configured for this game., trying launcher JWT "
        "exchange",
        "Launcher JWT exchange also failed: Not configured: API base URL not configured. Waiting for vaziza data."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend fresh_backend;
    ApiClient client;
    if (c.configured) client.set_default_api_base_url(fresh_backend.api_base());
    AuthSession s{client};
    {
      auto locked = run(s.lock());
      // No access token is set, so the session needs a new one whatever its clock says. That is
      // why these sessions can do without the test clock.
      locked->launcher_jwt = c.jwt;
      locked->refresh_token = c.refresh;
    }
    LogCapture logs;
    const auto token = run(session::ensure_access_token(s, "g1"));
    EXPECT_EQ(token.has_value(), c.expect_token);
    std::vector<std::string> messages;
    for (const auto& line : logs.lines()) messages.push_back(line.message);
    // The whole list is compared, so an additional message or another order fails the case too.
    EXPECT_EQ(messages, c.messages);
    if (!c.configured) {
      // Without a base URL both steps fail before anything is sent. The two messages differ
      // because the refresh is a game call and the exchange a launcher call.
      EXPECT_EQ(fresh_backend.server().request_count(), 0u);
    }
  }
}

// A token request that was under way when the user signed out must not sign him back in.
TEST_F(AccessTokenTest, ALogoutDuringATokenRequestDiscardsItsAnswer) {
  struct Case {
    const char* path;  // the request that is held
    std::optional<std::string> refresh;
  };
  // Without a refresh token the call goes straight to the exchange, so the two cases hold each
  // kind of token request in turn.
  const std::vector<Case> cases = {{"/api/v1/auth/refresh", "refresh-old"},
                                   {"/api/v1/launcher/exchange", std::nullopt}};
  api.set_default_api_base_url(backend.api_base());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Both the wait for one request and the count at the end refer to this round alone.
    backend.server().clear_requests();
    // The previous round ended signed out, so the session has to be filled again.
    hold_tokens(c.refresh, backend.launcher_jwt());
    at(721s);
    HeldRoute held(backend.server(), "POST", c.path,
                   Reply::json(200, R"({"access_token":"late-access","refresh_token":"late-refresh"})"));
    // ensure blocks until the held answer is released, so it needs its own thread. launch::async
    // is required: a deferred call would start only at get(), and the request awaited below would
    // never come.
    auto token = std::async(std::launch::async, [this] { return ensure(); });
    // The logout must come after the request was sent and before its answer. Waiting here and
    // releasing after the clear fixes that order.
    ASSERT_TRUE(backend.server().wait_for_requests(1));
    run(session::clear_auth_session(rt, auth));
    held.release();
    // The answer is a valid 200 with a token pair, yet the caller gets nothing, because the
    // session it was asked for has ended.
    EXPECT_EQ(token.get(), std::nullopt);
    {
      auto locked = run(auth.lock());
      EXPECT_EQ(locked->access_token, std::nullopt);
      EXPECT_EQ(locked->refresh_token, std::nullopt);
      EXPECT_EQ(locked->launcher_jwt, std::nullopt);
    }
    EXPECT_FALSE(run(auth.status()).is_authenticated);
    // Nothing is asked of the backend on the old session's behalf afterwards.
    EXPECT_EQ(ensure(), std::nullopt);
    // Still the one held request: the dropped answer did not lead on to an exchange, and the
    // second ensure sent nothing.
    EXPECT_EQ(backend.server().request_count(), 1u);
  }
}

// A new sign-in made while the old session's refresh runs wins: the refresh's pair is dropped
// and its caller gets the new session's token.
TEST_F(AccessTokenTest, ANewSignInDuringARefreshWins) {
  api.set_default_api_base_url(backend.api_base());
  hold_tokens("refresh-old", "jwt-old");
  at(721s);
  HeldRoute held(backend.server(), "POST", "/api/v1/auth/refresh",
                 Reply::json(200, R"({"access_token":"old-session-access","refresh_token":"old-session-refresh"})"));
  auto token = std::async(std::launch::async, [this] { return ensure(); });
  ASSERT_TRUE(backend.server().wait_for_requests(1));
  {
    auto locked = run(auth.lock());
    // auth.now() dates the new pair by the test clock, at 721 s. It is therefore fresh when the
    // waiting caller looks at the session again.
    session::install_sign_in(*locked, "jwt-new", "web-2", "new@kestro.example",
                             session::LoginResponse{"new-access", "new-refresh"}, auth.now());
  }
  held.release();
  EXPECT_EQ(token.get(), "new-access");
  auto locked = run(auth.lock());
  EXPECT_EQ(locked->access_token, "new-access");
  EXPECT_EQ(locked->refresh_token, "new-refresh");
  EXPECT_EQ(locked->launcher_jwt, "jwt-new");
}

// Callers that find the token stale at the same time share one request, and its outcome.
TEST_F(AccessTokenTest, ConcurrentRefreshesAreMergedIntoOneRequest) {
  struct Case {
    const char* name;
    Reply refresh;
    std::optional<std::string> token;
    std::size_t requests;  // refresh, then the exchange when the refresh fails
  };
  // In the refused case the refresh gets a 401 and the exchange is refused too, because the
  // backend does not know "unknown-jwt". That makes two requests for all four callers together,
  // not eight, and each caller gets no token.
  const std::vector<Case> cases = {
      {"refreshed", Reply::json(200, R"({"access_token":"merged-access","refresh_token":"merged-refresh"})"),
       "merged-access", 1},
      {"refused", Reply::text(401, "invalid or expired token"), std::nullopt, 2},
  };
  api.set_default_api_base_url(backend.api_base());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend.server().clear_requests();
    hold_tokens("refresh-old", "unknown-jwt");
    at(721s);
    LogCapture logs;
    HeldRoute held(backend.server(), "POST", "/api/v1/auth/refresh", c.refresh);
    std::vector<std::future<std::optional<std::string>>> callers;
    // Four threads are needed because each call blocks until the shared request has ended.
    for (int i = 0; i < 4; ++i) callers.push_back(std::async(std::launch::async, [this] { return ensure(); }));
    // Every caller has found the token stale before the first answer comes back.
    ASSERT_TRUE(logs.wait_for("Access token stale or missing, attempting refresh", 4));
    held.release();
    for (auto& f : callers) EXPECT_EQ(f.get(), c.token);
    EXPECT_EQ(backend.server().request_count(), c.requests);
  }
}

// The optional holds a value here, but an empty one. It must count as signed out, with no exchange
// attempted although a base URL is set.
TEST_F(AccessTokenTest, AnEmptyLauncherJwtIsNoSession) {
  api.set_default_api_base_url(backend.api_base());
  hold_tokens(std::nullopt, "");
  EXPECT_FALSE(run(auth.status()).is_authenticated);
  EXPECT_EQ(ensure(), std::nullopt);
  EXPECT_EQ(backend.server().request_count(), 0u);
}

TEST(AuthErrorConversion, ApiErrorsMapToAuthErrors) {
  struct Case {
    ApiError api;
    std::string display;
  };
  // A missing base URL is shown as a network error. Bad request and not found have no auth error
  // of their own and are wrapped with their full text, giving "Server error: Bad request: x". A
  // server error passes on only its message, so its prefix is not doubled.
  const std::vector<Case> cases = {
      {ApiError::network("timed out"), "Network error: timed out"},
      {ApiError::not_configured("no base"), "Network error: no base"},
      {ApiError::unauthorized("bad token"), "Invalid credentials: bad token"},
      {ApiError::two_factor_required(), "Two-factor authentication required"},
      {ApiError::bad_request("x"), "Server error: Bad request: x"},
      {ApiError::not_found("y"), "Server error: Not found: y"},
      {ApiError::server_error("HTTP 500 Internal Server Error: "), "Server error: HTTP 500 Internal Server Error: "},
  };
  for (const auto& c : cases) EXPECT_EQ(session::auth_error_from_api_error(c.api).display(), c.display);
}

}  // namespace
}  // namespace kestro::test
