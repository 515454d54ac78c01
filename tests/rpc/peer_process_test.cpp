#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/rpc/listener.hpp"
#include "core/rpc/peer_process.hpp"
#include "support/child_process.hpp"
#include "support/wait.hpp"

namespace kestro::rpc {
namespace {

std::uint16_t port_of(int listener) {
  sockaddr_in address{};
  socklen_t len = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &len);
  return ntohs(address.sin_port);
}

// The next connection on a non-blocking listener, made by a child process.
int accept_one(int listener) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(test::kProcessWait.limit.count())) != 1) return -1;
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// A shell that opens a connection to the port and keeps it until its input ends; `nested` makes
// the connection a grandchild's.
std::vector<std::string> connecting_shell(std::uint16_t port, bool nested) {
  const std::string connect = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + "; read _";
  if (!nested) return {"/bin/bash", "-c", connect};
  return {"/bin/bash", "-c", "/bin/bash -c '" + connect + "'; true"};
}

// A connection, the processes launched, and the instances its peer belongs to.
struct Case {
  const char* what;
  int connection;
  std::vector<LaunchedProcess> launched;
  std::vector<std::string> expected;
};

void check_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(peer_instances(c.connection, c.launched), c.expected);
  }
}

TEST(PeerInstances, NameTheLaunchedProcessWhoseTreeHoldsThePeerSocket) {
  auto bound = bind_local_listener(0, "standard");
  ASSERT_TRUE(bound) << bound.error();
  const int listener = *bound;
  const std::uint16_t port = port_of(listener);

  test::ChildProcess direct(connecting_shell(port, false));
  const int from_direct = accept_one(listener);
  ASSERT_GE(from_direct, 0);
  test::ChildProcess parent(connecting_shell(port, true));
  const int from_grandchild = accept_one(listener);
  ASSERT_GE(from_grandchild, 0);
  test::ChildProcess bystander({"/bin/bash", "-c", "read _"});

  const int own = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(own, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const int from_self = accept_one(listener);
  ASSERT_GE(from_self, 0);

  const std::vector<Case> cases{
      {"the game itself", from_direct, {{bystander.pid(), "b"}, {direct.pid(), "d"}}, {"d"}},
      {"a descendant of the game", from_grandchild, {{parent.pid(), "p"}}, {"p"}},
      {"a process nobody launched", from_direct, {{bystander.pid(), "b"}, {parent.pid(), "p"}}, {}},
      {"nothing launched", from_direct, {}, {}},
      {"this process", from_self, {{::getpid(), "self"}}, {"self"}},
      {"a child of a launched process", from_direct, {{::getpid(), "self"}}, {"self"}},
  };
  check_cases(cases);
  for (const int fd : {from_direct, from_grandchild, from_self, own, listener}) ::close(fd);
}

// The descriptor where a process last held its socket is looked at first: a look must still find
// a socket held elsewhere, and a descriptor holding some other socket must not count.
TEST(PeerInstances, ASocketHeldUnderAnotherNumberIsFoundAndAnotherSocketNeverCounts) {
  auto bound = bind_local_listener(0, "standard");
  ASSERT_TRUE(bound) << bound.error();
  const int listener = *bound;
  const std::string tcp = "/dev/tcp/127.0.0.1/" + std::to_string(port_of(listener));
  test::ChildProcess twice({"/bin/bash", "-c", "exec 3<>" + tcp + "; read _; exec 4<>" + tcp + "; read _"});
  const int first = accept_one(listener);
  ASSERT_GE(first, 0);
  twice.write_stdin("\n");
  const int second = accept_one(listener);
  ASSERT_GE(second, 0);
  test::ChildProcess other(connecting_shell(port_of(listener), false));
  const int from_other = accept_one(listener);
  ASSERT_GE(from_other, 0);

  const LaunchedProcess a{twice.pid(), "a"};
  const LaunchedProcess b{other.pid(), "b"};
  // In this order: each look leaves the number it found the socket under for the next one.
  const std::vector<Case> cases{
      {"the first socket (descriptor 3)", first, {a}, {"a"}},
      {"the second socket, descriptor 3 holding the first", second, {a}, {"a"}},
      {"the first socket again, descriptor 4 holding the second", first, {a}, {"a"}},
      {"another process's socket under the same number", from_other, {a, b}, {"b"}},
      {"a socket the only launched process does not hold", first, {b}, {}},
  };
  check_cases(cases);
  for (const int fd : {first, second, from_other, listener}) ::close(fd);
}

TEST(LaunchedProcessTable, KeepsOneEntryPerProcessUntilItsInstanceGoes) {
  LaunchedProcessTable table;
  table.add(10, "a");
  table.add(11, "b");
  table.add(10, "c");
  EXPECT_EQ(table.launched_processes().size(), 2u);
  table.remove_instance("c");
  const auto left = table.launched_processes();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.front().pid, 11);
}

}  // namespace
}  // namespace kestro::rpc
