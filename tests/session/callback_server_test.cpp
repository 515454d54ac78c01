#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/session/auth_callback_server.hpp"
#include "support/block_on.hpp"
#include "support/log_capture.hpp"

namespace kestro::test {
namespace {

using namespace std::chrono_literals;
using session::CallbackServer;

const std::string kCors =
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET, OPTIONS\r\n"
    "Access-Control-Allow-Headers: *\r\n"
    "Access-Control-Allow-Private-Network: true\r\n";

std::string page_answer(const std::string& status_line, std::string_view page) {
  return status_line + "\r\n" + kCors + "Content-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(page);
}

const std::string kPreflight = "HTTP/1.1 204 No Content\r\n" + kCors + "Content-Length: 0\r\nConnection: close\r\n\r\n";

// A connected TCP socket to the port (TCP_NODELAY, a 20 s receive limit as a safety net only),
// or -1 when the connection is refused.
int open_connection(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Everything the server sends until it closes; closes the socket.
std::string read_to_end(int fd) {
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

// A raw TCP client: connects to the port, sends each piece (pausing between pieces so that they
// arrive apart), ends its sending side unless `hold_open`, and reads until the server closes.
// None when the connection is refused.
std::optional<std::string> talk(std::uint16_t port, const std::vector<std::string>& pieces, bool hold_open = false) {
  const int fd = open_connection(port);
  if (fd < 0) return std::nullopt;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(100ms);
    (void)::send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL);
  }
  if (!hold_open) ::shutdown(fd, SHUT_WR);
  return read_to_end(fd);
}

std::optional<std::string> talk(std::uint16_t port, const std::string& request) {
  return talk(port, std::vector<std::string>{request});
}

bool refuses(std::uint16_t port) {
  const auto answer = talk(port, std::vector<std::string>{});
  return !answer || answer->empty();
}

class CallbackServerTest : public ::testing::Test {
 protected:
  CallbackServer start(std::chrono::steady_clock::duration deadline = 60s,
                       std::chrono::steady_clock::duration read_timeout = 60s) {
    auto server = session::start_auth_callback_server(rt, deadline, read_timeout);
    if (!server) throw std::runtime_error(server.error());
    return std::move(*server);
  }

  std::optional<std::string> token_of(CallbackServer& server) { return block_on(rt, server.wait_for_token()); }

  Runtime rt{Runtime::Options{2, 2}};
};

TEST_F(CallbackServerTest, PreflightThenCallbackDeliverTheToken) {
  LogCapture logs;
  auto server = start();
  const std::uint16_t port = server.port();
  EXPECT_EQ(talk(port, "OPTIONS /callback HTTP/1.1\r\nOrigin: https://portal.example\r\n\r\n"), kPreflight);
  EXPECT_EQ(talk(port, "GET /callback?state=" + server.state() + "&token=jwt-1 HTTP/1.1\r\nHost: x\r\n\r\n"),
            page_answer("HTTP/1.1 200 OK", session::auth_success_page()));
  EXPECT_EQ(token_of(server), "jwt-1");
  EXPECT_TRUE(refuses(port));
  EXPECT_EQ(logs.messages_containing("Auth callback server listening on 127.0.0.1:" + std::to_string(port)).size(), 1u);
  EXPECT_EQ(logs.messages_containing("Auth callback: responding to CORS preflight (1/10)").size(), 1u);
  EXPECT_EQ(logs.messages_containing("Auth callback received successfully").size(), 1u);
  EXPECT_EQ(logs.everything().find("jwt-1"), std::string::npos);
}

TEST_F(CallbackServerTest, TokenIsTakenFromTheQueryAsSent) {
  struct Case {
    std::string request;  // "{S}" stands for the state
    std::string token;
  };
  const std::vector<Case> cases = {
      {"POST /any/path?state={S}&token=a%2Fb%20c HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "a%2Fb%20c"},
      {"GET /?token=x=y==&state={S} HTTP/1.1\r\n\r\n", "x=y=="},
      {"GET /?token=first&state={S}&token=second HTTP/1.1\r\n\r\n", "second"},
      {"get /cb?state={S}&token=t?token=ignored HTTP/1.0\n\n", "t"},
      {"GET /cb?junk&state={S}&token=t+u HTTP/1.1\r\n\r\n", "t+u"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto server = start();
    std::string request = c.request;
    request.replace(request.find("{S}"), 3, server.state());
    EXPECT_EQ(talk(server.port(), request), page_answer("HTTP/1.1 200 OK", session::auth_success_page()));
    EXPECT_EQ(token_of(server), c.token);
  }
}

TEST_F(CallbackServerTest, WrongStateIsRefusedAndTheServerWaitsOn) {
  LogCapture logs;
  auto server = start();
  const std::string failure = page_answer("HTTP/1.1 400 Bad Request", session::auth_failure_page());
  std::string near_miss = server.state();
  near_miss.back() = near_miss.back() == '0' ? '1' : '0';
  for (const std::string& request :
       {"GET /callback?state=" + near_miss + "&token=forged HTTP/1.1\r\n\r\n",
        "GET /callback?state=" + server.state() + "x&token=forged HTTP/1.1\r\n\r\n",
        std::string("GET /callback?token=forged HTTP/1.1\r\n\r\n"), std::string("\r\n"), std::string("GET\r\n\r\n")}) {
    SCOPED_TRACE(request);
    EXPECT_EQ(talk(server.port(), request), failure);
  }
  EXPECT_EQ(talk(server.port(), "GET /callback?state=" + server.state() + "&token=real HTTP/1.1\r\n\r\n"),
            page_answer("HTTP/1.1 200 OK", session::auth_success_page()));
  EXPECT_EQ(token_of(server), "real");
  EXPECT_EQ(logs.messages_containing("State parameter mismatch").size(), 5u);
  EXPECT_EQ(logs.messages_containing("Auth callback rejected: State parameter mismatch (5/10)").size(), 1u);
  EXPECT_TRUE(logs.messages_containing("Auth callback server error").empty());
}

TEST_F(CallbackServerTest, RightStateWithoutTokenEndsTheSignIn) {
  for (const std::string tail : {"&token=", ""}) {
    LogCapture logs;
    auto server = start();
    EXPECT_EQ(talk(server.port(), "GET /callback?state=" + server.state() + tail + " HTTP/1.1\r\n\r\n"),
              page_answer("HTTP/1.1 400 Bad Request", session::auth_failure_page()));
    EXPECT_EQ(token_of(server), std::nullopt);
    EXPECT_EQ(logs.messages_containing("Auth callback server error: Missing token parameter").size(), 1u);
    EXPECT_TRUE(refuses(server.port()));
  }
}

TEST_F(CallbackServerTest, TenConnectionsAtMost) {
  LogCapture logs;
  auto server = start();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(talk(server.port(), "OPTIONS / HTTP/1.1\r\n\r\n"), kPreflight);
    EXPECT_EQ(talk(server.port(), std::vector<std::string>{}), "");  // connects and closes without a word
  }
  EXPECT_EQ(token_of(server), std::nullopt);
  EXPECT_EQ(logs.messages_containing(
                    "Auth callback server error: Max connection attempts exceeded without receiving valid callback")
                .size(),
            1u);
  // The eleventh gets no answer, a valid callback included.
  EXPECT_TRUE(refuses(server.port()));
  const auto late = talk(server.port(), "GET /?state=" + server.state() + "&token=late HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(!late || late->empty());
}

TEST_F(CallbackServerTest, RequestLineMayArriveInPieces) {
  auto server = start();
  const std::string state = server.state();
  EXPECT_EQ(talk(server.port(), {"GET /callback?state=" + state.substr(0, 10), state.substr(10) + "&token=split",
                                 " HTTP/1.1\r\n\r\n"}),
            page_answer("HTTP/1.1 200 OK", session::auth_success_page()));
  EXPECT_EQ(token_of(server), "split");
}

// Any local process can connect to the port: one that connects and never sends (or never ends
// its request line) must not keep the portal's callback waiting behind it.
TEST_F(CallbackServerTest, ASilentConnectionDoesNotHoldUpTheCallback) {
  LogCapture logs;
  auto server = start();
  const std::uint16_t port = server.port();
  const int silent = open_connection(port);
  const int half_line = open_connection(port);
  ASSERT_GE(silent, 0);
  ASSERT_GE(half_line, 0);
  (void)::send(half_line, "GET /callback?state=", 20, MSG_NOSIGNAL);
  EXPECT_EQ(talk(port, "GET /callback?state=" + server.state() + "&token=through HTTP/1.1\r\n\r\n"),
            page_answer("HTTP/1.1 200 OK", session::auth_success_page()));
  EXPECT_EQ(token_of(server), "through");
  // The server has ended: the connections it still held are closed without an answer.
  EXPECT_EQ(read_to_end(silent), "");
  EXPECT_EQ(read_to_end(half_line), "");
  EXPECT_TRUE(refuses(port));
}

// A connection gets a few seconds to deliver its request line; then it is closed, counts as one
// of the ten, and the server waits on.
TEST_F(CallbackServerTest, AConnectionThatSendsTooSlowlyIsClosedAndTheServerWaitsOn) {
  LogCapture logs;
  auto server = start(60s, 200ms);
  const std::uint16_t port = server.port();
  EXPECT_EQ(talk(port, std::vector<std::string>{}, true), "");
  EXPECT_EQ(talk(port, std::vector<std::string>{"GET /callback?state=" + server.state()}, true), "");
  EXPECT_EQ(logs.messages_containing("Auth callback: no request line within the time limit").size(), 2u);
  EXPECT_EQ(talk(port, "GET /callback?state=" + server.state() + "&token=after HTTP/1.1\r\n\r\n"),
            page_answer("HTTP/1.1 200 OK", session::auth_success_page()));
  EXPECT_EQ(token_of(server), "after");
}

TEST_F(CallbackServerTest, DeadlineEndsTheServerAndTheConnectionsItHolds) {
  LogCapture logs;
  auto server = start(1s, 60s);
  // Connected here, at once: a thread of its own might start only after the deadline on a busy
  // machine.
  const int silent = open_connection(server.port());
  ASSERT_GE(silent, 0);
  std::string heard = "(nothing read)";
  std::thread client([&] { heard = read_to_end(silent); });
  EXPECT_EQ(token_of(server), std::nullopt);
  client.join();
  EXPECT_EQ(heard, "");
  EXPECT_EQ(logs.messages_containing("Auth callback server timed out (5 minutes)").size(), 1u);
  EXPECT_TRUE(refuses(server.port()));
}

// The request line must end within the 8 KiB the server reads: a longer one is refused whole
// rather than cut, since a cut token would pass for the real one.
TEST_F(CallbackServerTest, ARequestLineLongerThanTheReadLimitIsRefused) {
  LogCapture logs;
  auto server = start();
  const std::string failure = page_answer("HTTP/1.1 400 Bad Request", session::auth_failure_page());
  const std::string head = "GET /callback?state=" + server.state() + "&token=";
  // Exactly the 8 KiB the server reads, all of it request line: nothing is left unread.
  const std::string overlong = head + std::string(session::kCallbackMaxRequestBytes - head.size(), 'a');
  EXPECT_EQ(talk(server.port(), std::vector<std::string>{overlong}, true), failure);
  EXPECT_EQ(talk(server.port(), std::vector<std::string>{overlong.substr(0, 5000), overlong.substr(5000)}, true),
            failure);
  EXPECT_EQ(logs.messages_containing("Auth callback rejected: request line longer than 8192 bytes").size(), 2u);
  // A line that ends (line feed included) within the 8 KiB is taken whole.
  const std::string longest(session::kCallbackMaxRequestBytes - head.size() - std::string(" HTTP/1.1\r\n").size(), 'c');
  EXPECT_EQ(talk(server.port(), std::vector<std::string>{head + longest + " HTTP/1.1\r\n"}, true),
            page_answer("HTTP/1.1 200 OK", session::auth_success_page()));
  EXPECT_EQ(token_of(server), longest);
}

TEST_F(CallbackServerTest, StopEndsTheServerAtOnce) {
  LogCapture logs;
  auto server = start();
  server.stop();
  EXPECT_EQ(token_of(server), std::nullopt);
  EXPECT_TRUE(refuses(server.port()));
  EXPECT_TRUE(logs.messages_containing("Auth callback server error").empty());
  EXPECT_TRUE(logs.messages_containing("timed out").empty());
}

TEST(CallbackPages, AreCompleteDocumentsWithTheirTexts) {
  for (const auto& [page, title, symbol, text] :
       {std::tuple{session::auth_success_page(), "Authorization Complete", "&#10003;",
                   "You can close this tab and return to the launcher."},
        std::tuple{session::auth_failure_page(), "Authorization Failed", "&#10007;",
                   "Invalid or mismatched state parameter. Please try again from the launcher."}}) {
    const std::string p(page);
    EXPECT_EQ(p.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(p.find("<meta charset=\"utf-8\">"), std::string::npos);
    EXPECT_NE(p.find(std::string("<title>") + title + "</title>"), std::string::npos);
    EXPECT_NE(p.find(std::string("<h1>") + title + "</h1>"), std::string::npos);
    EXPECT_NE(p.find(symbol), std::string::npos);
    EXPECT_NE(p.find(text), std::string::npos);
    EXPECT_EQ(p.find("<script"), std::string::npos);
  }
}

}  // namespace
}  // namespace kestro::test
