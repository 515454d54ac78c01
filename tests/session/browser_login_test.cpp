#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/session/auth_callback_server.hpp"
#include "core/session/auth_session.hpp"
#include "core/session/browser_login.hpp"
#include "core/session/device_identity.hpp"
#include "support/app_harness.hpp"
#include "support/browser_stand_in.hpp"
#include "support/fake_backend.hpp"
#include "support/log_capture.hpp"
#include "support/sandbox.hpp"
#include "support/text_match.hpp"
#include "support/trust_test_ca.hpp"
#include "support/wait.hpp"

namespace kestro::test {
namespace {

using namespace std::chrono_literals;
using session::ApiClient;
using session::AuthSession;

// The uid must match the one use_base configures, or the sign-in finds no API address for the
// game.
constexpr const char* kLogin = R"({"gameUid":"g1"})";

// Returns the value as sent, without percent-decoding. The match must begin at the start of the
// query or after an ampersand, so asking for "id" does not find "device_id". The key goes into the
// pattern unescaped and so must hold no regex characters. A key with an empty value gives an empty
// string, a missing key gives nullopt.
std::optional<std::string> query_param(const std::string& query, const std::string& key) {
  const auto m = test::search(query, "(?:^|&)" + key + "=([^&]*)");
  if (!m) return std::nullopt;
  return (*m)[1];
}

// The port the sign-in's callback server listened on, from its log line.
std::uint16_t callback_port(const LogCapture& logs) {
  const auto lines = logs.messages_containing("Auth callback server listening on 127.0.0.1:");
  if (lines.empty()) return 0;
  return static_cast<std::uint16_t>(std::stoi(lines.back().substr(lines.back().rfind(':') + 1)));
}

// Whether something still listens on the port.
bool listening(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The probe is a real connection, closed again without sending anything. On loopback a port
  // without a listener refuses at once, so the blocking connect does not hold up the polling.
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return connected;
}

// The server is stopped by a message to its own strand: give it a moment to act.
::testing::AssertionResult stops_listening(std::uint16_t port) {
  return eventually([port] { return !listening(port); });
}

// Each test gets a fresh sandbox, app and browser. The member order matters: the sandbox is
// declared first, so it exists before the app is built and outlives it on destruction. The app
// sits in an optional so that the constructor body can clean the environment before building it.
class BrowserLoginTest : public ::testing::Test {
 protected:
  BrowserLoginTest() {
    // Values inherited from the shell that runs the tests would change the results: the insecure
    // switch decides which addresses are accepted, and proxy settings could lead loopback requests
    // elsewhere.
    for (const char* v : {"KESTRO_API_URL", "KESTRO_LAUNCHER_HTTP_ALLOW_INSECURE", "KESTRO_LAUNCHER_LOG_FULL_URLS",
                          "http_proxy", "https_proxy", "all_proxy", "ALL_PROXY"}) {
      sandbox.env().unset(v);
    }
    h.emplace();
    // Replaces the opener before any command runs, so that no real browser is started. Some tests
    // replace it again with one that fails, ignores the address or does something first.
    auth().set_url_opener(browser);
  }

  // Both accessors dereference the looked-up state without a check, so they rely on the app having
  // registered it.
  AuthSession& auth() { return *h->app().try_state<AuthSession>(); }
  ApiClient& api() { return *h->app().try_state<ApiClient>(); }
  // Sets the base for the game in kLogin as well as the default. A test that skips this call signs
  // in with no API configured, which one test below relies on.
  void use_base(const std::string& base) {
    api().set_default_api_base_url(base);
    api().set_game_api_base_url("g1", base);
  }
  std::filesystem::path session_file() const { return sandbox.config_dir() / "auth_session.json"; }
  std::filesystem::path device_file() const { return sandbox.config_dir() / "device_id.txt"; }

  Sandbox sandbox;
  TrustTestCa trust;
  std::shared_ptr<BrowserStandIn> browser = std::make_shared<BrowserStandIn>();
  std::optional<AppHarness> h;
};

TEST_F(BrowserLoginTest, SignInThroughTheBrowserThenLogoutKeepsTheDevice) {
  FakeBackend backend(LoopbackServer::Tls::On);
  use_base(backend.api_base());
  // Must exist before the sign-in, since callback_port finds the port in a line logged during it.
  LogCapture logs;

  const shell::Answer answer = h->call("browser_login", kLogin);
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, R"({"success":true,"email":"player@kestro.example","webAccountId":"web-account-1"})");
  EXPECT_EQ(h->call("get_auth_status").json,
            R"({"isAuthenticated":true,"email":"player@kestro.example","webAccountId":"web-account-1"})");
  // The exact comparison also shows what is not stored: the email and the account id are in the
  // status answer but not in the file.
  EXPECT_EQ(read_file(session_file()), "{\n  \"launcher_jwt\": \"launcher-jwt-1\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(session_file().c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: the owner may read and write,
  // nobody else has access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The browser went to the portal and was sent on to the launcher, which showed its success page.
  const auto visits = browser->wait_for_visits(1);
  // An assertion rather than an expectation, because the lines below index the first visit.
  ASSERT_EQ(visits.size(), 1u);
  EXPECT_EQ(visits[0].status, 200);
  EXPECT_EQ(visits[0].body, session::auth_success_page());
  const std::uint16_t port = callback_port(logs);
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
  // address varies from run to run; its parameters are checked one by one on the portal's request.
  EXPECT_EQ(visits[0].address.rfind(
                backend.server().origin() + "/launcher-auth?port=" + std::to_string(port) + "&device_id=", 0),
            0u);
  // The portal page is the first request of a sign-in; the API calls come after the browser has
  // returned with the token.
  const auto portal = backend.server().requests()[0];
  EXPECT_EQ(portal.path, "/launcher-auth");
  const std::string device_id = read_file(device_file());
  EXPECT_EQ(query_param(portal.query, "device_id"), device_id);
  EXPECT_EQ(query_param(portal.query, "hwid_hash"), session::compute_hwid_hash());
  const auto state = query_param(portal.query, "state");
  ASSERT_TRUE(state);
  EXPECT_TRUE(test::matches_whole(*state, test::kUuidV4Pattern)) << *state;

  // The address is logged redacted; no token or state reaches the log.
  EXPECT_EQ(logs.messages_containing("Opening browser for auth: "),
            std::vector<std::string>{"Opening browser for auth: " + backend.server().origin() + "/..."});
  // Searches the whole capture, not just the line about the address, so a secret in any captured
  // message fails the test.
  for (const std::string& secret :
       {std::string("launcher-jwt-1"), *state, backend.access_token(), backend.refresh_token()}) {
    EXPECT_EQ(logs.everything().find(secret), std::string::npos) << secret;
  }
  EXPECT_TRUE(stops_listening(port));

  EXPECT_EQ(h->call("logout").json, "null");
  EXPECT_FALSE(std::filesystem::exists(session_file()));
  EXPECT_EQ(h->call("get_auth_status").json, R"({"isAuthenticated":false,"email":null,"webAccountId":null})");
  EXPECT_EQ(read_file(device_file()), device_id);

  // The next sign-in presents the same device.
  backend.server().clear_requests();
  // The requests were cleared just before, so index 0 is again the portal page, now of the second
  // sign-in.
  ASSERT_TRUE(h->call("browser_login", kLogin).ok);
  EXPECT_EQ(query_param(backend.server().requests()[0].query, "device_id"), device_id);
  // The capture spans both sign-ins: one message means that the second read the device file
  // instead of making a new identity.
  EXPECT_EQ(logs.messages_containing("Generated new device ID").size(), 1u);
}

TEST_F(BrowserLoginTest, RefusedTokenLeavesNoSession) {
  struct Case {
    const char* path;
    Reply reply;
    std::string code;
    std::string error;
  };
  // Each case replaces one backend reply, so the sign-in fails after the browser has already
  // delivered its token. In the last case the body {"email":"e"} is 13 characters long, and the
  // missing field is noticed at its closing brace, hence column 13.
  const std::vector<Case> cases = {
      {"/api/v1/launcher/verify", Reply::text(401, "token revoked"), "UNAUTHORIZED",
       "Invalid credentials: token revoked"},
      {"/api/v1/launcher/verify", Reply::json(403, R"({"error":"2fa_required"})"), "TWO_FACTOR_REQUIRED",
       "Two-factor authentication required"},
      {"/api/v1/launcher/exchange", Reply::text(500, ""), "SERVER_ERROR",
       "Server error: HTTP 500 Internal Server Error: "},
      // A reply that is not what was asked is the server's fault, not the network's.
      {"/api/v1/launcher/verify", Reply::json(200, R"({"email":"e"})"), "SERVER_ERROR",
       "Server error: invalid response: missing field `web_account_id` at line 1 column 13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // A new backend for each case keeps an earlier case's replaced route from reaching the next
    // one; the app stays the same, so its base address has to be set again.
    FakeBackend backend(LoopbackServer::Tls::On);
    use_base(backend.api_base());
    backend.server().route("POST", c.path, c.reply);
    const shell::Answer answer = h->call("browser_login", kLogin);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, test::rejection(c.code, c.error));
    EXPECT_FALSE(std::filesystem::exists(session_file()));
    // The token never entered the session: nothing would hand it to a game.
    EXPECT_EQ(h->call("get_auth_status").json, R"({"isAuthenticated":false,"email":null,"webAccountId":null})");
  }
}

TEST_F(BrowserLoginTest, OnlyHttpsOrLoopbackHttpUnderTheSwitchGoesToTheBrowser) {
  FakeBackend plain(LoopbackServer::Tls::Off);
  struct Case {
    std::string base;
    bool insecure;
    std::string error;  // empty: signs in
  };
  // Neither condition is enough alone: loopback http is refused without the switch, and with it
  // http to another host is still refused. The messages show an address as its origin followed by
  // "/...", without path or query.
  const std::vector<Case> cases = {
      {plain.api_base(), false, "Failed to open browser: HTTPS required for " + plain.server().origin() + "/..."},
      {"http://portal.example/api", true, "Failed to open browser: HTTPS required for http://portal.example/..."},
      {"", true, "Failed to open browser: Invalid sign-in address: <invalid URL>"},
      {plain.api_base(), true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + (c.insecure ? " insecure" : ""));
    // Both branches act, so no case inherits the switch from the one before. The app is already
    // running, so the setting has to be read at sign-in time for the last case to pass.
    if (c.insecure) {
      sandbox.env().set("KESTRO_LAUNCHER_HTTP_ALLOW_INSECURE", "1");
    } else {
      sandbox.env().unset("KESTRO_LAUNCHER_HTTP_ALLOW_INSECURE");
    }
    use_base(c.base);
    // The browser is shared by all the cases, so its growing list is compared with the count
    // before the call.
    const std::size_t opened_before = browser->opened().size();
    LogCapture logs;
    const shell::Answer answer = h->call("browser_login", kLogin);
    if (c.error.empty()) {
      EXPECT_TRUE(answer.ok) << answer.json;
      EXPECT_EQ(browser->opened().size(), opened_before + 1);
    } else {
      EXPECT_EQ(answer.json, test::rejection("BROWSER_FAILED", c.error));
      EXPECT_EQ(browser->opened().size(), opened_before);
    }
    // Holds for refused addresses too: the callback server is already running when the address is
    // judged, so the error path has to stop it.
    EXPECT_TRUE(stops_listening(callback_port(logs)));
  }
}

// Covers two failures that come after the callback server has started but before an address is
// opened. No base is configured in either call, yet the second reports the device error, which
// shows that the device ID is obtained before the API address is looked up.
TEST_F(BrowserLoginTest, FailuresBeforeTheCallbackStopTheServer) {
  LogCapture logs;
  EXPECT_EQ(h->call("browser_login", kLogin).json,
            test::rejection("API_NOT_CONFIGURED",
                            "API not configured for this game. Please wait for the launcher to initialize."));
  EXPECT_TRUE(stops_listening(callback_port(logs)));

  // Points the configuration folder at a regular file. Opening a path beneath it then fails with
  // ENOTDIR, the error 20 in the message.
  write_file(sandbox.root() / "not-a-folder", "x");
  sandbox.env().set("KESTRO_LAUNCHER_CONFIG_DIR", (sandbox.root() / "not-a-folder").string());
  EXPECT_EQ(h->call("browser_login", kLogin).json,
            test::rejection("DEVICE_ID_FAILED",
                            "Failed to get device ID: Failed to read device ID: Not a directory (os error 20)"));
  EXPECT_TRUE(stops_listening(callback_port(logs)));
  EXPECT_TRUE(browser->opened().empty());
}

// Another local process holds a connection to the callback port open without a word while the
// browser comes back: the sign-in completes all the same.
TEST_F(BrowserLoginTest, ASilentConnectionToTheCallbackPortDoesNotStallTheSignIn) {
  class SilentFirst final : public session::UrlOpener {
   public:
    explicit SilentFirst(std::shared_ptr<BrowserStandIn> browser) : browser_(std::move(browser)) {}
    ~SilentFirst() override {
      if (fd_ >= 0) ::close(fd_);
    }
    Task<Expected<void, std::string>> open(Runtime& rt, const std::string& url) override {
      // query_param expects a bare query, so everything up to the question mark is cut off first.
      const auto port = query_param(url.substr(url.find('?') + 1), "port");
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      // Without a port parameter this becomes port 0, the connect fails and the opener reports an
      // error instead of throwing on an empty optional.
      addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port.value_or("0"))));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        co_return unexpected(std::string("no port"));
      // The silent connection is established by now, so it reaches the server ahead of the
      // browser's.
      co_return co_await browser_->open(rt, url);
    }

   private:
    std::shared_ptr<BrowserStandIn> browser_;
    int fd_ = -1;
  };
  FakeBackend backend(LoopbackServer::Tls::On);
  use_base(backend.api_base());
  auto opener = std::make_shared<SilentFirst>(browser);
  auth().set_url_opener(opener);
  const shell::Answer answer = h->call("browser_login", kLogin);
  EXPECT_EQ(answer.json, R"({"success":true,"email":"player@kestro.example","webAccountId":"web-account-1"})");
  const auto visits = browser->wait_for_visits(1);
  ASSERT_EQ(visits.size(), 1u);
  EXPECT_EQ(visits[0].status, 200);
}

// Signing out, or cancelling the sign-in, while the backend still checks the received token
// cancels the sign-in: it does not sign the user in afterwards.
TEST_F(BrowserLoginTest, ALogoutOrACancelWhileTheTokenIsCheckedCancelsTheSignIn) {
  FakeBackend backend(LoopbackServer::Tls::On);
  use_base(backend.api_base());
  for (const char* command : {"logout", "cancel_browser_login"}) {
    SCOPED_TRACE(command);
    // Resets the count, so that the wait for two requests below refers to this round and not to
    // the previous one.
    backend.server().clear_requests();
    HeldRoute held(backend.server(), "POST", "/api/v1/launcher/verify",
                   Reply::json(200, R"({"web_account_id":"web-account-1","email":"player@kestro.example","status":1})"));
    // Sent without waiting: the verify reply is held back, so a blocking call would never get to
    // the command that cancels.
    auto login = h->send("browser_login", kLogin);
    // The portal page, then the verify call.
    ASSERT_TRUE(backend.server().wait_for_requests(2));
    EXPECT_EQ(h->call(command).json, "null");
    // Released after the cancelling command has answered, so a successful verification reaches a
    // sign-in that is already cancelled. This is the order in which a late reply could otherwise
    // store a session.
    held.release();
    EXPECT_EQ(login.get().json, test::rejection("SIGN_IN_CANCELLED", "Authorization was cancelled or timed out."));
    EXPECT_EQ(h->call("get_auth_status").json, R"({"isAuthenticated":false,"email":null,"webAccountId":null})");
    EXPECT_FALSE(std::filesystem::exists(session_file()));
  }
}

TEST_F(BrowserLoginTest, NoCallbackBeforeTheDeadline) {
  FakeBackend backend(LoopbackServer::Tls::On);
  use_base(backend.api_base());
  auto idle = std::make_shared<BrowserStandIn>(BrowserStandIn::Mode::Ignore);
  auth().set_url_opener(idle);
  auth().set_sign_in_deadline(1s);
  LogCapture logs;
  EXPECT_EQ(h->call("browser_login", kLogin).json,
            test::rejection("SIGN_IN_CANCELLED", "Authorization was cancelled or timed out."));
  EXPECT_EQ(idle->opened().size(), 1u);
  // The message has a fixed wording; it does not follow the one-second deadline set above.
  EXPECT_EQ(logs.messages_containing("Auth callback server timed out (5 minutes)").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(session_file()));
}

// No browser opens: the page is given the address to open by hand, and the sign-in waits for it
// instead of failing (or waiting unseen).
TEST_F(BrowserLoginTest, WithoutABrowserTheAddressIsOfferedAndTheSignInWaitsForIt) {
  FakeBackend backend(LoopbackServer::Tls::On);
  use_base(backend.api_base());
  auto no_browser = std::make_shared<BrowserStandIn>(BrowserStandIn::Mode::Fail);
  auth().set_url_opener(no_browser);
  LogCapture logs(log::Level::Warn);
  // Runs in the background, because the sign-in finishes only once the address is visited further
  // down.
  auto login = h->send("browser_login", kLogin);
  ASSERT_TRUE(h->shell().wait_for_event("auth-browser-unavailable", kProcessWait.limit));
  ASSERT_EQ(no_browser->opened().size(), 1u);
  // The address given to the failed opener already carries the port and state of the waiting
  // server, so visiting it later completes this same sign-in.
  const std::string address = no_browser->opened()[0];
  std::string payload;
  for (const auto& e : h->shell().emitted()) {
    if (e.name == "auth-browser-unavailable") payload = e.payload;
  }
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(payload, (nlohmann::json{{"address", address}}.dump()));
  EXPECT_EQ(logs.messages_containing("Failed to open browser: no browser here").size(), 1u);
  // The user opens it by hand.
  no_browser->visit(h->app().runtime(), address);
  EXPECT_EQ(login.get().json, R"({"success":true,"email":"player@kestro.example","webAccountId":"web-account-1"})");
}

// Cancel ends the sign-ins waiting for their callback: the call fails at once, the port closes,
// and nothing of it comes back into a later sign-in.
TEST_F(BrowserLoginTest, CancelEndsTheWaitingSignIn) {
  FakeBackend backend(LoopbackServer::Tls::On);
  use_base(backend.api_base());
  auto idle = std::make_shared<BrowserStandIn>(BrowserStandIn::Mode::Ignore);
  auth().set_url_opener(idle);
  LogCapture logs;
  auto first = h->send("browser_login", kLogin);
  // Once the opener has been given the address, the server is listening and its log line is
  // written, so the port can be read.
  ASSERT_TRUE(eventually([&] { return idle->opened().size() == 1; }));
  const std::uint16_t port = callback_port(logs);
  EXPECT_EQ(h->call("cancel_browser_login").json, "null");
  // Waits with a limit, so a cancel that has no effect shows up as a failed assertion here instead
  // of blocking in get().
  ASSERT_EQ(first.wait_for(kProcessWait.limit), std::future_status::ready);
  EXPECT_EQ(first.get().json, test::rejection("SIGN_IN_CANCELLED", "Authorization was cancelled or timed out."));
  EXPECT_TRUE(stops_listening(port));
  // Nothing is waiting now; a new sign-in goes through.
  EXPECT_EQ(h->call("cancel_browser_login").json, "null");
  auth().set_url_opener(browser);
  EXPECT_EQ(h->call("browser_login", kLogin).json,
            R"({"success":true,"email":"player@kestro.example","webAccountId":"web-account-1"})");
}

TEST(SignInAddress, SiteRootAndEncoding) {
  // The root is what comes before an "api" path segment; whatever follows the segment goes too, so
  // "/x/api/v2" leaves "/x". A base without that segment stays whole, even when its host name
  // starts with "api".
  EXPECT_EQ(session::site_root_for_api_base("https://portal.example/api"), "https://portal.example");
  EXPECT_EQ(session::site_root_for_api_base("https://portal.example/x/api/v2"), "https://portal.example/x");
  EXPECT_EQ(session::site_root_for_api_base("https://api.example/backend"), "https://api.example/backend");
  // In the device id the space becomes %20 and the slash %2F, so neither can break up the query.
  // The characters ~ . - _ are unreserved in URLs and stay as they are.
  EXPECT_EQ(session::sign_in_address("https://p.example", 4321, "my device/1", "ab", "s~t.a-t_e"),
            "https://p.example/launcher-auth?port=4321&device_id=my%20device%2F1&hwid_hash=ab&state=s~t.a-t_e");
}

// The desktop opener hands the address to xdg-open as its one argument, never through a shell.
TEST(DesktopOpener, RunsXdgOpenWithTheAddressAlone) {
  Sandbox sandbox;
  const auto bin = sandbox.root() / "bin";
  const auto out = sandbox.root() / "xdg-open.args";
  write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > \"" + out.string() + ".tmp\" && mv \"" +
                                   out.string() + ".tmp\" \"" + out.string() + "\"\n");
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  sandbox.env().set("PATH", bin.string() + ":/usr/bin:/bin");
  Runtime rt{Runtime::Options{2, 2}};
  // A shell would split this address at the space and the semicolon and run the touch command. The
  // recorded count of 1 and the absence of the file x show that it went through as plain text.
  const std::string address =
      "https://portal.example/launcher-auth?port=1&state=a b;$(touch " + (sandbox.root() / "x").string() + ")";
  ASSERT_TRUE(rt.block_on(session::desktop_url_opener()->open(rt, address)));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(out); }, kProcessWait));
  EXPECT_EQ(read_file(out), "1\n" + address + "\n");
  EXPECT_FALSE(std::filesystem::exists(sandbox.root() / "x"));

  // No xdg-open can be found on this path, so starting it fails with ENOENT, the error 2 in the
  // message.
  sandbox.env().set("PATH", (sandbox.root() / "empty").string());
  const auto missing = rt.block_on(session::desktop_url_opener()->open(rt, address));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// What xdg-open says of its work decides: it failed when it ends with another status than 0; one
// still running after a while has handed the address to a browser it runs itself.
TEST(DesktopOpener, TakesTheOpenersStatus) {
  Sandbox sandbox;
  const auto bin = sandbox.root() / "bin";
  sandbox.env().set("PATH", bin.string() + ":/usr/bin:/bin");
  std::filesystem::create_directories(bin);
  Runtime rt{Runtime::Options{2, 2}};
  // An empty error means that opening should succeed. The script that kills itself with TERM,
  // signal 15, is reported as 128 + 15 = 143, the way shells count it. The last script sleeps 2 s
  // against a patience of 200 ms, so it is still running when the opener stops waiting; the others
  // get a long patience because their exit status is what counts.
  const struct {
    std::string script;
    std::chrono::milliseconds patience;
    std::optional<std::string> error;
  } cases[] = {
      {"#!/bin/sh\nexit 0\n", kProcessWait.limit, std::nullopt},
      {"#!/bin/sh\nexit 3\n", kProcessWait.limit, "xdg-open ended with status 3"},
      {"#!/bin/sh\nkill -TERM $$\n", kProcessWait.limit, "xdg-open ended with status 143"},
      {"#!/bin/sh\nexec 2>/dev/null\nexec sleep 2\n", 200ms, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // Overwrites the script of the previous case under the same name, so the search path need not
    // change.
    write_file(bin / "xdg-open", c.script);
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    const auto opened = rt.block_on(session::desktop_url_opener(c.patience)->open(rt, "https://portal.example/x"));
    if (c.error) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), *c.error);
    } else {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(opened) << opened.error();
    }
  }
}

}  // namespace
}  // namespace kestro::test
