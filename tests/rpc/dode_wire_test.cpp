#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "DodeService.h"
#include "core/rpc/dode_wire.hpp"
#include "support/wait.hpp"
#include "tools/rpc_probe.hpp"

namespace kestro::rpc {
namespace {

using tools::RawAnswer;
using tools::RawConnection;
using tools::RawMessage;

// Answers every method with a value made from its arguments, so a test sees what was read.
class EchoService final : public DodeServiceHandler {
 public:
  DodeAnswer<std::string> connect(const std::string& game, const std::string& release, std::int32_t instance,
                                  const std::string& hash) override {
    if (hash == "fail") return unexpected(DodeError{});
    return game + "/" + release + "/" + std::to_string(instance) + "/" + hash;
  }
  DodeAnswer<std::string> auth_get_game_token(const std::string& session, std::int32_t game) override {
    if (session == "throw") throw std::runtime_error("lookup broke");
    return session + "#" + std::to_string(game);
  }
  DodeAnswer<std::string> auth_get_game_token_with_window_id(const std::string& session, std::int32_t game,
                                                             std::int32_t window) override {
    return session + "#" + std::to_string(game) + "#" + std::to_string(window);
  }
  DodeAnswer<bool> updater_is_update_available(const std::string& session) override { return session == "yes"; }
  DodeAnswer<std::string> settings_get(const std::string& session, const std::string& key) override {
    return session + "." + key;
  }
  DodeAnswer<void> settings_set(const std::string&, const std::string& key, const std::string&) override {
    if (key == "fail") return unexpected(DodeError{});
    return {};
  }
  DodeAnswer<std::string> user_info_get(const std::string&) override { return std::string("{}"); }
  void release_restart_on_exit(const std::string&) override { ++releases; }
  void release_exit_and_repair(const std::string&) override { ++releases; }
  DodeAnswer<std::string> dode_version_get(const std::string& session) override { return "v:" + session; }
  bool dode_must_update_get(const std::string&) override { return false; }

  int releases = 0;
};

// One connection over a socket pair: the wire layer serves one end on a thread of its own until
// it fails; the test talks on the other.
class WireFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client_fd_ = fds[0];
    const int server = fds[1];
    server_ = std::thread([this, server] {
      DodeConnection wire(::dup(server), server);
      while (true) {
        auto served = wire.serve_one(service_);
        if (!served) {
          failure_ = served.error();
          return;
        }
        ++served_;
      }
    });
  }

  void TearDown() override {
    raw_.reset();
    if (client_fd_ >= 0) ::shutdown(client_fd_, SHUT_RDWR);
    if (server_.joinable()) server_.join();
    if (!raw_owned_ && client_fd_ >= 0) ::close(client_fd_);
  }

  RawConnection& raw() {
    if (!raw_) {
      raw_ = std::make_unique<RawConnection>(client_fd_, RawConnection::Adopt{});
      raw_owned_ = true;
    }
    return *raw_;
  }

  // Waits for the serving thread to end and answers why it did.
  WireFailure ended() {
    server_.join();
    return *failure_;
  }

  dode::DodeServiceClient client() {
    auto socket = std::make_shared<apache::thrift::transport::TSocket>(::dup(client_fd_));
    auto transport = std::make_shared<apache::thrift::transport::TBufferedTransport>(socket);
    return dode::DodeServiceClient(std::make_shared<apache::thrift::protocol::TBinaryProtocol>(transport));
  }

  EchoService service_;
  int client_fd_ = -1;
  bool raw_owned_ = false;
  std::unique_ptr<RawConnection> raw_;
  std::thread server_;
  std::atomic<int> served_{0};
  std::optional<WireFailure> failure_;
};

TEST_F(WireFixture, GeneratedClientReachesEveryMethodWithItsArguments) {
  auto c = client();
  std::string s;
  c.connect(s, "vizoz", "live", 2, "abc");
  EXPECT_EQ(s, "vizoz/live/2/abc");
  c.auth_getGameToken(s, "sess", 7);
  EXPECT_EQ(s, "sess#7");
  c.auth_getGameTokenWithWindowId(s, "sess", 7, 9);
  EXPECT_EQ(s, "sess#7#9");
  EXPECT_TRUE(c.updater_isUpdateAvailable("yes"));
  EXPECT_FALSE(c.updater_isUpdateAvailable("no"));
  c.settings_get(s, "sess", "language");
  EXPECT_EQ(s, "sess.language");
  c.settings_set("sess", "k", "v");
  c.userInfo_get(s, "sess");
  EXPECT_EQ(s, "{}");
  c.release_restartOnExit("sess");
  c.release_exitAndRepair("sess");
  EXPECT_EQ(service_.releases, 2);
  c.dodeVersion_get(s, "sess");
  EXPECT_EQ(s, "v:sess");
  EXPECT_FALSE(c.dodeMustUpdate_get("sess"));

  try {
    c.connect(s, "vizoz", "live", 2, "fail");
    ADD_FAILURE() << "no DodeError";
  } catch (const dode::DodeError& e) {
    EXPECT_EQ(e.code, 3);
    EXPECT_FALSE(e.__isset.details);
  }
  EXPECT_THROW(c.settings_set("sess", "fail", "v"), dode::DodeError);
}

TEST_F(WireFixture, FailedCallsAreAnsweredWithExceptionsAndTheConnectionGoesOn) {
  struct Case {
    const char* what;
    std::string message;
    std::int32_t type;
    std::string text;
  };
  // OverlayPosition with only pos_x and pos_y.
  const std::string half_overlay = std::string("\x0c\x00\x01", 3) + std::string("\x08\x00\x01\x00\x00\x00\x01", 7) +
                                   std::string("\x08\x00\x02\x00\x00\x00\x02", 7) + std::string(1, '\0');
  const std::string full_overlay = std::string("\x0c\x00\x05", 3) + std::string("\x08\x00\x01\x00\x00\x00\x01", 7) +
                                   std::string("\x08\x00\x02\x00\x00\x00\x02", 7) +
                                   std::string("\x08\x00\x03\x00\x00\x00\x03", 7) +
                                   std::string("\x08\x00\x04\x00\x00\x00\x04", 7) + std::string(1, '\0');
  const std::vector<Case> cases{
      {"missing key", RawMessage("settings_get", 1, 11).string_field(1, "s").bytes(), 0,
       "missing required field DodeServiceSettingsGetArgs.key"},
      {"key of the wrong type", RawMessage("settings_get", 1, 12).string_field(1, "s").i32_field(2, 5).bytes(), 0,
       "missing required field DodeServiceSettingsGetArgs.key"},
      {"first missing in order", RawMessage("connect", 1, 13).i32_field(3, 1).bytes(), 0,
       "missing required field DodeServiceConnectArgs.game_name"},
      {"unknown method", RawMessage("noSuchMethod", 1, 14).string_field(1, "x").bytes(), 1,
       "unknown method noSuchMethod"},
      {"method name in another case", RawMessage("Connect", 1, 15).bytes(), 1, "unknown method Connect"},
      {"pay article without fields", RawMessage("payArticle", 1, 16).bytes(), 0,
       "missing required field DodeServicePayArticleArgs.overlay_position"},
      {"pay article with a position", RawMessage("payArticle", 1, 17).raw_body(full_overlay).bytes(), 0,
       "missing required field DodeServicePayArticleArgs.article_id"},
      {"pay article with half a position", RawMessage("payArticle", 1, 18).raw_body(half_overlay).bytes(), 0,
       "missing required field OverlayPosition.width"},
      {"handler failure", RawMessage("auth_getGameToken", 1, 19).string_field(1, "throw").i32_field(2, 1).bytes(), 0,
       "lookup broke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(raw().send(c.message));
    const RawAnswer a = raw().read_answer(test::kInProcessWait.limit);
    ASSERT_EQ(a.kind, RawAnswer::Kind::Exception);
    EXPECT_EQ(a.exception_type, c.type);
    EXPECT_NE(a.exception_message.find(c.text), std::string::npos) << a.exception_message;
    ASSERT_TRUE(raw().send(RawMessage("dodeVersion_get", 1, 99).string_field(1, "next").bytes()));
    const RawAnswer next = raw().read_answer(test::kInProcessWait.limit);
    EXPECT_EQ(next.kind, RawAnswer::Kind::Reply);
    EXPECT_EQ(next.string_value, "v:next");
  }
  // The exception carries the name as received and the call's sequence number.
  ASSERT_TRUE(raw().send(RawMessage("nope", 1, 4242).bytes()));
  const RawAnswer a = raw().read_answer(test::kInProcessWait.limit);
  EXPECT_EQ(a.name, "nope");
  EXPECT_EQ(a.seq, 4242);
}

TEST_F(WireFixture, CallsAreDispatchedByNameWhateverTheirTypeAndExtraFieldsAreSkipped) {
  // A oneway message is answered like a call; fields the method does not have (a string with
  // id 9, a nested structure, a list of maps) are read past.
  const std::string nested =
      std::string("\x0c\x00\x0a", 3) + std::string("\x0b\x00\x01\x00\x00\x00\x02hi", 9) + std::string(1, '\0');
  const std::string list = std::string("\x0f\x00\x0b\x0d\x00\x00\x00\x01", 8) +
                           std::string("\x08\x0b\x00\x00\x00\x01", 6) +
                           std::string("\x00\x00\x00\x07\x00\x00\x00\x01z", 9);
  ASSERT_TRUE(raw().send(RawMessage("dodeVersion_get", 4, 5)
                             .string_field(9, "extra")
                             .raw_body(nested)
                             .string_field(1, "s")
                             .raw_body(list)
                             .bytes()));
  const RawAnswer a = raw().read_answer(test::kInProcessWait.limit);
  ASSERT_EQ(a.kind, RawAnswer::Kind::Reply);
  EXPECT_EQ(a.name, "dodeVersion_get");
  EXPECT_EQ(a.seq, 5);
  EXPECT_EQ(a.string_value, "v:s");
}

// An unknown field of `levels` structures nested in each other.
std::string nested_structs(int levels) {
  std::string bytes;
  for (int i = 0; i < levels; ++i) bytes += std::string("\x0c\x00\x09", 3);
  return bytes + std::string(static_cast<std::size_t>(levels), '\0');
}

TEST_F(WireFixture, UnknownFieldsAreSkippedUpToSixtyFourLevels) {
  // With the argument structure itself, 63 nested structures make 64 levels.
  ASSERT_TRUE(
      raw().send(RawMessage("dodeVersion_get", 1, 1).string_field(1, "s").raw_body(nested_structs(63)).bytes()));
  EXPECT_EQ(raw().read_answer(test::kInProcessWait.limit).string_value, "v:s");
  // One more is refused; what is left of the message cannot be read past.
  ASSERT_TRUE(
      raw().send(RawMessage("dodeVersion_get", 1, 2).string_field(1, "s").raw_body(nested_structs(64)).bytes()));
  const RawAnswer a = raw().read_answer(test::kInProcessWait.limit);
  ASSERT_EQ(a.kind, RawAnswer::Kind::Exception);
  EXPECT_EQ(a.exception_type, 0);
  EXPECT_NE(a.exception_message.find("nesting deeper than 64"), std::string::npos) << a.exception_message;
}

TEST(DodeWire, ABadHeaderEndsTheConnectionWithoutAnAnswer) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string failure;
  };
  const std::vector<Case> cases{
      {"version 0x8002", std::string("\x80\x02\x00\x01", 4) + RawMessage("dodeVersion_get").bytes().substr(4),
       "received bad version: -2147352575"},
      {"no version word", tools::non_strict_message("dodeVersion_get", 1), "received bad version: 15"},
      {"message type 0", std::string("\x80\x01\x00\x00", 4) + RawMessage("dodeVersion_get").bytes().substr(4),
       "invalid message type 0"},
      {"message type 5", std::string("\x80\x01\x00\x05", 4) + RawMessage("dodeVersion_get").bytes().substr(4),
       "invalid message type 5"},
      {"negative name length", std::string("\x80\x01\x00\x01\xff\xff\xff\xff", 8), "negative size -1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    RawConnection client(fds[0], RawConnection::Adopt{});
    ASSERT_TRUE(client.send(c.bytes));
    EchoService service;
    Expected<void, WireFailure> served;
    {
      DodeConnection wire(::dup(fds[1]), fds[1]);
      served = wire.serve_one(service);
    }
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error().reason, WireFailure::Reason::Processor);
    EXPECT_EQ(served.error().message, c.failure);
    EXPECT_EQ(client.read_answer(test::kInProcessWait.limit).kind, RawAnswer::Kind::Closed);
  }
}

// A connection over a socket pair, served on a thread of its own until its client goes.
class ServedPair {
 public:
  explicit ServedPair(ByteBudget* budget) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    client_ = std::make_unique<RawConnection>(fds[0], RawConnection::Adopt{});
    const int server = fds[1];
    thread_ = std::thread([this, server, budget] {
      DodeConnection wire(::dup(server), server, budget);
      while (wire.serve_one(service_)) {
      }
    });
  }
  ~ServedPair() {
    client_.reset();
    thread_.join();
  }
  RawConnection& client() { return *client_; }

 private:
  EchoService service_;
  std::unique_ptr<RawConnection> client_;
  std::thread thread_;
};

// The texts a peer sends are held until its call is answered: a message's texts are bounded
// together, and what connections hold beyond a small allowance each comes out of one budget, so
// many connections sending long texts cannot make the launcher hold more, while short calls go on.
TEST(DodeWire, LongTextsAreBoundedPerMessageAndOverAllConnections) {
  constexpr std::size_t kKiB = 1024;
  {
    ServedPair alone(nullptr);
    const std::string half = std::string(600 * kKiB, 'h');
    // The connection may end before the rest of the message is sent.
    alone.client().send(
        RawMessage("connect").string_field(1, half).string_field(2, half).i32_field(3, 1).string_field(4, "x").bytes());
    const RawAnswer a = alone.client().read_answer(test::kInProcessWait.limit);
    ASSERT_EQ(a.kind, RawAnswer::Kind::Exception);
    EXPECT_EQ(a.exception_message, "the message's texts are longer than 1048576 bytes");
  }

  ByteBudget budget(256 * kKiB);
  ServedPair slow(&budget), greedy(&budget), small(&budget);
  // Two thirds of a long call, the rest later: the connection holds what it read meanwhile.
  const std::string long_call =
      RawMessage("settings_get").string_field(1, std::string(300 * kKiB, 's')).string_field(2, "k").bytes();
  const std::size_t first_part = long_call.size() - 100 * kKiB;
  ASSERT_TRUE(slow.client().send(std::string_view(long_call).substr(0, first_part)));
  ASSERT_TRUE(test::eventually([&] { return budget.in_use() >= 192 * kKiB; })) << budget.in_use();

  // What is left of the budget is too little for another long text...
  greedy.client().send(RawMessage("settings_get").string_field(1, std::string(200 * kKiB, 'g')).bytes());
  const RawAnswer refused = greedy.client().read_answer(test::kInProcessWait.limit);
  ASSERT_EQ(refused.kind, RawAnswer::Kind::Exception);
  EXPECT_EQ(refused.exception_message, "the connections hold 262144 bytes of messages already");
  // ...and enough for every short call.
  ASSERT_TRUE(small.client().send(RawMessage("dodeVersion_get").string_field(1, "short").bytes()));
  EXPECT_EQ(small.client().read_answer(test::kInProcessWait.limit).string_value, "v:short");

  ASSERT_TRUE(slow.client().send(std::string_view(long_call).substr(first_part)));
  const RawAnswer answered = slow.client().read_answer(test::kInProcessWait.limit);
  ASSERT_EQ(answered.kind, RawAnswer::Kind::Reply);
  EXPECT_EQ(answered.string_value->size(), 300 * kKiB + 2);
  // Everything is given back once the calls are answered.
  EXPECT_TRUE(test::eventually([&] { return budget.in_use() == 0; })) << budget.in_use();
}

TEST(DodeWire, TheEndOfTheStreamIsATransportFailure) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  {
    RawConnection client(fds[0], RawConnection::Adopt{});
    // Half a header, then the end.
    ASSERT_TRUE(client.send(std::string("\x80\x01", 2)));
  }
  EchoService service;
  DodeConnection wire(::dup(fds[1]), fds[1]);
  const auto served = wire.serve_one(service);
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().reason, WireFailure::Reason::Transport);
  EXPECT_EQ(served.error().kind, "EndOfFile");
}

}  // namespace
}  // namespace kestro::rpc
