#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "core/rpc/rpc_server.hpp"
#include "support/fake_rpc_state.hpp"
#include "support/sandbox.hpp"
#include "support/wait.hpp"
#include "tools/rpc_probe.hpp"

namespace kestro::rpc {
namespace {

using tools::RawConnection;
using tools::RawMessage;

// Sends random and mutated messages to both listeners on connections that are replaced when the
// server ends them; reads whatever comes back so neither side ever waits on a full buffer.
class Fuzzer {
 public:
  Fuzzer(std::uint16_t port, std::uint32_t seed, std::vector<std::string> corpus, bool text)
      : port_(port), random_(seed), corpus_(std::move(corpus)), text_(text) {}

  // Sends `count` messages. However slow the machine, all are sent: a server that stops reading
  // holds a send, and the test's time limit names it.
  void run(std::size_t count) {
    for (std::size_t sent = 0; sent < count; ++sent) {
      if (!connection_ || per_connection_ == 0) {
        connection_ = std::make_unique<RawConnection>(port_);
        per_connection_ = 1 + pick(300);
      }
      --per_connection_;
      const bool ok = connection_->send(next());
      if (!ok || !drain()) connection_.reset();
    }
  }

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
  char byte() { return static_cast<char>(pick(256)); }

  std::string next() {
    std::string m = corpus_[pick(corpus_.size())];
    switch (pick(8)) {
      case 0: {  // random bytes
        m.assign(1 + pick(64), '\0');
        for (char& c : m) c = byte();
        break;
      }
      case 1:  // cut short
        m.resize(pick(m.size() + 1));
        break;
      case 2:
      case 3:  // a few bytes changed
        for (std::size_t i = 0, n = 1 + pick(4); i < n && !m.empty(); ++i) m[pick(m.size())] = byte();
        break;
      case 4: {  // a length or count made up
        if (m.size() >= 4) {
          const std::size_t at = pick(m.size() - 3);
          for (std::size_t i = 0; i < 4; ++i) m[at + i] = byte();
        }
        break;
      }
      case 5: {  // bytes put in
        std::string extra(1 + pick(16), '\0');
        for (char& c : extra) c = byte();
        m.insert(pick(m.size() + 1), extra);
        break;
      }
      case 6:
        if (text_ && pick(50) == 0) m = std::string(70 * 1024, 'x');  // no NUL for too long
        break;
      default:
        break;  // as it is
    }
    return m;
  }

  // Reads what the server answered so far; false once it closed the connection.
  bool drain() {
    char buffer[65536];
    while (true) {
      const ssize_t n = ::recv(connection_->fd(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }

  std::uint16_t port_;
  std::mt19937 random_;
  std::vector<std::string> corpus_;
  bool text_;
  std::unique_ptr<RawConnection> connection_;
  std::size_t per_connection_ = 0;
};

TEST(RpcFuzz, RandomAndMutatedMessagesLeaveBothListenersAnswering) {
  test::Sandbox sandbox;
  FakeRpcState state;
  LaunchedProcessTable processes;
  ClientKeyStore keys;
  RpcServer server(state, processes, keys);
  const auto standard = server.listener_port(RpcKind::Standard);
  const auto retro = server.listener_port(RpcKind::Retro);
  ASSERT_TRUE(standard && retro);
  RpcSession session;
  session.instance_id = "instance";
  session.game_token = "token";
  session.game_uid = "vizoz";
  session.instance_number = 1;
  const std::string sid = "0123456789abcdef0123456789abcdef";
  state.launch(sid, session);
  processes.add(::getpid(), "instance");

  const std::string overlay =
      std::string("\x0c\x00\x01", 3) + std::string("\x08\x00\x01\x00\x00\x00\x01", 7) + std::string(1, '\0');
  std::vector<std::string> calls{
      RawMessage("connect").string_field(1, "vizoz").string_field(2, "r").i32_field(3, 1).string_field(4, sid).bytes(),
      RawMessage("auth_getGameToken").string_field(1, sid).i32_field(2, 1).bytes(),
      RawMessage("auth_getGameTokenWithWindowId").string_field(1, sid).i32_field(2, 1).i32_field(3, 2).bytes(),
      RawMessage("updater_isUpdateAvailable").string_field(1, sid).bytes(),
      RawMessage("settings_get").string_field(1, sid).string_field(2, "language").bytes(),
      RawMessage("settings_set").string_field(1, sid).string_field(2, "k").string_field(3, "v").bytes(),
      RawMessage("userInfo_get").string_field(1, sid).bytes(),
      RawMessage("release_restartOnExit").string_field(1, sid).bytes(),
      RawMessage("dodeMustUpdate_get", 4).string_field(1, sid).bytes(),
      RawMessage("payArticle").raw_body(overlay).bytes(),
      RawMessage("nothing").string_field(7, "x").bytes(),
      tools::non_strict_message("dodeVersion_get", 3),
  };
  std::vector<std::string> requests;
  for (const auto& r : std::vector<std::string>{"connect", "getClientKey", "auth_getGameToken " + sid,
                                                "auth_getGameToken", "CONNECT", " "}) {
    requests.push_back(r + std::string(1, '\0'));
  }

  Fuzzer(*standard, 20261214, calls, false).run(50'000);
  Fuzzer(*retro, 1214, requests, true).run(50'000);

  // Both listeners are the ones started, and both still answer. The fuzzers' last connections may
  // still hold every connection slot for a moment (a slow build closes them late): a game that
  // is turned away tries again, as a game would.
  EXPECT_EQ(state.listener_port(RpcKind::Standard), standard);
  EXPECT_EQ(state.listener_port(RpcKind::Retro), retro);
  static constexpr test::WaitLimit kSlotsFreed{"wait for the fuzzers' connections to close", std::chrono::seconds(60)};
  const auto answered = [](auto ask) {
    decltype(ask()) answer;
    (void)test::eventually([&] { return bool(answer = ask()); }, kSlotsFreed,
                           [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
    return answer;
  };
  const auto token = answered([&]() -> std::optional<std::string> {
    RawConnection game(*standard);
    if (!game.send(RawMessage("auth_getGameToken").string_field(1, sid).i32_field(2, 1).bytes())) return std::nullopt;
    auto answer = game.read_answer(test::kInProcessWait.limit);
    return answer.string_value;
  });
  EXPECT_EQ(token, "token");
  const auto connected = answered([&]() -> std::optional<std::vector<std::string>> {
    RawConnection retro_game(*retro);
    if (!retro_game.send(std::string("connect\0", 8))) return std::nullopt;
    auto replies = retro_game.read_retro_replies(1, test::kInProcessWait.limit);
    if (replies.empty()) return std::nullopt;
    return replies;
  });
  EXPECT_EQ(connected, std::vector<std::string>{"connect " + sid});
}

}  // namespace
}  // namespace kestro::rpc
