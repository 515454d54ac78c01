#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/session/auth_session.hpp"
#include "support/app_harness.hpp"
#include "support/block_on.hpp"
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

unsigned file_mode(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class AuthSessionTest : public ::testing::Test {
 protected:
  AuthSessionTest() {
    for (const char* v : {"KESTRO_API_URL", "KESTRO_LAUNCHER_HTTP_ALLOW_INSECURE", "KESTRO_LAUNCHER_LOG_FULL_URLS", "http_proxy",
                          "all_proxy", "ALL_PROXY"}) {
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
      {R"({"launcher_jwt": ""})", "", "Auth session restored from disk"},
      {R"({"other": 1, "launcher_jwt": "jwt-1"})", "jwt-1", "Auth session restored from disk"},
      {R"({"launcher_jwt": "a"} x)", std::nullopt, "Failed to load auth session: Failed to parse auth session: "},
      {R"({"launcher_jwt": "a", "launcher_jwt": "b"})", std::nullopt,
       "Failed to load auth session: Failed to parse auth session: "},
      {"{\"launcher_jwt\": \"\xff\"}", std::nullopt, "Failed to load auth session: Failed to read auth session: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("<no file>"));
    std::filesystem::remove(session_file());
    if (c.file) write_file(session_file(), *c.file);
    LogCapture logs;
    AuthSession auth{ApiClient{}};
    const auto outcome = run(session::load_auth_session(rt, auth));
    EXPECT_EQ(run(auth.launcher_jwt()), c.jwt);
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.lines()[0].message.rfind(c.log, 0), 0u) << logs.lines()[0].message;
    if (c.log.find("Failed") == 0) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(logs.lines()[0].level, log::Level::Warn);
    } else {
      ASSERT_TRUE(outcome);
      EXPECT_EQ(*outcome, c.jwt ? LoadOutcome::Restored : LoadOutcome::NoStoredSession);
    }
  }
}

TEST_F(AuthSessionTest, SaveWritesThreeLinesPrivatelyAndClearKeepsTheDeviceIdentity) {
  AuthSession auth{ApiClient{}};
  {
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
  EXPECT_EQ(read_file(session_file()), "{\n  \"launcher_jwt\": \"jwt-\\\"1\\\"\"\n}");
  EXPECT_EQ(file_mode(session_file()), 0600u);
  EXPECT_EQ(file_mode(sandbox.config_dir()), 0700u);

  run(session::clear_auth_session(rt, auth));
  EXPECT_FALSE(std::filesystem::exists(session_file()));
  {
    auto locked = run(auth.lock());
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
  sandbox.env().set("KESTRO_LAUNCHER_CONFIG_DIR", "  ");
  AuthSession auth{ApiClient{}};
  run(auth.lock())->launcher_jwt = "jwt";
  ASSERT_TRUE(run(session::save_auth_session(rt, auth)));
  EXPECT_TRUE(std::filesystem::exists(sandbox.root() / "roaming" / "kestro-launcher" / "auth_session.json"));

  sandbox.env().unset("KESTRO_LAUNCHER_CONFIG_DIR");
  sandbox.env().unset("XDG_CONFIG_HOME");
  sandbox.env().unset("HOME");
  const auto saved = run(session::save_auth_session(rt, auth));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Config directory not found");
  EXPECT_EQ(run(session::load_auth_session(rt, auth)).error(), "Config directory not found");
}

// The setup hook loads the stored session before it registers it; the commands read it.
TEST_F(AuthSessionTest, StoredSessionIsLoadedAtSetupAndLogoutClearsIt) {
  write_file(session_file(), R"({"launcher_jwt": "stored"})");
  LogCapture logs;
  AppHarness h;
  EXPECT_EQ(logs.messages_containing("Auth session restored from disk").size(), 1u);
  EXPECT_EQ(h.call("get_auth_status").json, R"({"isAuthenticated":true,"email":null,"webAccountId":null})");
  EXPECT_EQ(h.call("logout").json, "null");
  EXPECT_FALSE(std::filesystem::exists(session_file()));
  EXPECT_EQ(h.call("get_auth_status").json, R"({"isAuthenticated":false,"email":null,"webAccountId":null})");
  const Answer again = h.call("logout");
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.json, "null");
}

// Access tokens: fresh for 720 s on the session's clock, then refresh, then exchange.
class AccessTokenTest : public AuthSessionTest {
 protected:
  AccessTokenTest() {
    auth.set_clock([now = now_] { return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(now->load())); });
  }

  void at(std::chrono::steady_clock::duration since_start) { now_->store((kStart + since_start).count()); }

  // Tokens stored at the start; `refresh` is the refresh token held (none: none held).
  void hold_tokens(std::optional<std::string> refresh, std::optional<std::string> jwt) {
    auto locked = run(auth.lock());
    locked->launcher_jwt = std::move(jwt);
    if (refresh) {
      locked->access_token = "access-old";
      locked->refresh_token = std::move(refresh);
      locked->token_obtained_at = std::chrono::steady_clock::time_point(kStart);
    }
  }

  std::optional<std::string> ensure() { return run(session::ensure_access_token(auth, "g1")); }

  static constexpr std::chrono::steady_clock::duration kStart = std::chrono::hours(1000);
  std::shared_ptr<std::atomic<std::chrono::steady_clock::rep>> now_ =
      std::make_shared<std::atomic<std::chrono::steady_clock::rep>>(kStart.count());
  FakeBackend backend;
  ApiClient api;
  AuthSession auth{api};
};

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
    EXPECT_EQ(locked->token_obtained_at, std::chrono::steady_clock::time_point(kStart + 720s));
  }
  // The new pair is fresh again from the instant it was stored.
  at(720s + 719s);
  EXPECT_EQ(ensure(), backend.access_token());
  EXPECT_EQ(backend.server().request_count(), 1u);
}

TEST_F(AccessTokenTest, RefreshAnswered401FallsBackToTheExchange) {
  api.set_default_api_base_url(backend.api_base());
  hold_tokens("revoked-refresh", backend.launcher_jwt());
  at(721s);
  LogCapture logs;
  const auto exchanged = ensure();
  EXPECT_EQ(exchanged, backend.access_token());
  const auto requests = backend.server().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/api/v1/auth/refresh");
  EXPECT_EQ(requests[1].path, "/api/v1/launcher/exchange");
  EXPECT_EQ(logs.messages_containing("Refresh token failed: Unauthorized: invalid or expired token, trying launcher JWT exchange")
                .size(),
            1u);
  EXPECT_EQ(logs.messages_containing("Access token refreshed via launcher JWT exchange").size(), 1u);
  EXPECT_EQ(run(auth.lock())->refresh_token, backend.refresh_token());
  EXPECT_EQ(logs.everything().find(backend.access_token()), std::string::npos);
}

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
      {"no refresh token: straight to the exchange", true, std::nullopt, "launcher-jwt-1", true,
       {"Access token stale or missing, attempting refresh", "Access token refreshed via launcher JWT exchange"}},
      {"nothing held", true, std::nullopt, std::nullopt, false, {"Access token stale or missing, attempting refresh"}},
      {"exchange refused", true, std::nullopt, "unknown-jwt", false,
       {"Access token stale or missing, attempting refresh",
        "Launcher JWT exchange also failed: Unauthorized: invalid or expired token"}},
      {"no base URL at all", false, "refresh", "jwt", false,
       {"Access token stale or missing, attempting refresh",
        "Refresh token failed: Not configured: API base URL not configured for this game., trying launcher JWT exchange",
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
      locked->launcher_jwt = c.jwt;
      locked->refresh_token = c.refresh;
    }
    LogCapture logs;
    const auto token = run(session::ensure_access_token(s, "g1"));
    EXPECT_EQ(token.has_value(), c.expect_token);
    std::vector<std::string> messages;
    for (const auto& line : logs.lines()) messages.push_back(line.message);
    EXPECT_EQ(messages, c.messages);
    if (!c.configured) {
      EXPECT_EQ(fresh_backend.server().request_count(), 0u);
    }
  }
}

TEST(AuthErrorConversion, ApiErrorsMapToAuthErrors) {
  struct Case {
    ApiError api;
    std::string display;
  };
  const std::vector<Case> cases = {
      {ApiError::network("timed out"), "Network error: timed out"},
      {ApiError::not_configured("no base"), "Network error: no base"},
      {ApiError::unauthorized("bad token"), "Invalid credentials: bad token"},
      {ApiError::two_factor_required(), "Two-factor authentication required"},
      {ApiError::bad_request("x"), "Server error: Bad request: x"},
      {ApiError::not_found("y"), "Server error: Not found: y"},
      {ApiError::server_error("HTTP 500 Internal Server Error: "), "Server error: Server error: HTTP 500 Internal Server Error: "},
  };
  for (const auto& c : cases) EXPECT_EQ(session::auth_error_from_api_error(c.api).display(), c.display);
}

}  // namespace
}  // namespace kestro::test
