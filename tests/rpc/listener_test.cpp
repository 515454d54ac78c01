#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/rpc/rpc_server.hpp"
#include "support/fake_rpc_state.hpp"
#include "support/log_capture.hpp"
#include "support/sandbox.hpp"
#include "tools/rpc_probe.hpp"

namespace kestro::rpc {
namespace {

using tools::RawConnection;
using tools::RawMessage;

// This process's listening socket on `port`, found among its descriptors.
int listening_socket(std::uint16_t port) {
  DIR* d = ::opendir("/proc/self/fd");
  int found = -1;
  while (const dirent* e = d ? ::readdir(d) : nullptr) {
    const int fd = std::atoi(e->d_name);
    int listening = 0;
    socklen_t len = sizeof listening;
    sockaddr_in address{};
    socklen_t address_len = sizeof address;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_len) == 0 &&
        ntohs(address.sin_port) == port) {
      found = fd;
    }
  }
  if (d) ::closedir(d);
  return found;
}

bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

class ListenerTest : public ::testing::Test {
 protected:
  test::Sandbox sandbox_;
  FakeRpcState state_;
  LaunchedProcessTable processes_;
  ClientKeyStore keys_;
  RpcServer server_{state_, processes_, keys_};
};

TEST_F(ListenerTest, AnAcceptLoopThatFailsLeavesItsSlotAndItsConnectionsGoOn) {
  test::LogCapture capture;
  const auto first = server_.listener_port(RpcKind::Standard);
  ASSERT_TRUE(first);
  EXPECT_EQ(server_.listener_port(RpcKind::Standard), first);
  RawConnection earlier(*first);
  ASSERT_TRUE(capture.wait_for("rpc_client_session_start", 1));

  // A listening socket shut down makes the next accept fail with something other than
  // "would block".
  const int listener = listening_socket(*first);
  ASSERT_GE(listener, 0);
  ::shutdown(listener, SHUT_RD);
  ASSERT_TRUE(eventually([&] { return !state_.listener_port(RpcKind::Standard); }));
  ASSERT_TRUE(capture.wait_for("rpc_server_error", 1));
  bool port_logged = false;
  for (const auto& line : capture.lines()) {
    if (line.message != "rpc_server_error") continue;
    EXPECT_EQ(line.target, "rpc");
    for (const auto& f : line.fields) {
      if (f.name == "rpc_port") port_logged = f.value == std::to_string(*first);
      if (f.name == "context") {
        EXPECT_EQ(f.value, "run");
      }
    }
  }
  EXPECT_TRUE(port_logged);

  // The next launch gets a new listener that answers; the connection made before goes on.
  const auto second = server_.listener_port(RpcKind::Standard);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  RawConnection later(*second);
  for (RawConnection* c : {&earlier, &later}) {
    ASSERT_TRUE(c->send(RawMessage("dodeVersion_get").string_field(1, "s").bytes()));
    EXPECT_EQ(c->read_answer().string_value, "{}");
  }
}

TEST_F(ListenerTest, ConnectionsPastTheLimitAreClosedAtOnceAndStopEndsTheRest) {
  test::LogCapture capture(log::Level::Warn);
  const auto port = server_.listener_port(RpcKind::Retro);
  ASSERT_TRUE(port);
  std::vector<std::unique_ptr<RawConnection>> open;
  for (std::size_t i = 0; i < ConnectionSet::kMaxConnections; ++i)
    open.push_back(std::make_unique<RawConnection>(*port));
  RawConnection one_more(*port);
  EXPECT_TRUE(one_more.closed_by_peer());
  EXPECT_TRUE(capture.wait_for("rpc_connection_refused", 1));
  EXPECT_EQ(capture.messages_containing("rpc_connection_refused").size(), 1u);

  // A place that frees up is taken again.
  open.pop_back();
  std::unique_ptr<RawConnection> again;
  ASSERT_TRUE(eventually([&] {
    again = std::make_unique<RawConnection>(*port);
    again->send(std::string("connect\0", 8));
    return again->read_retro_replies(1, std::chrono::milliseconds(100)) == std::vector<std::string>{"ignored"};
  }));

  server_.stop();
  EXPECT_TRUE(open.front()->closed_by_peer());
  EXPECT_TRUE(again->closed_by_peer());
}

}  // namespace
}  // namespace kestro::rpc
