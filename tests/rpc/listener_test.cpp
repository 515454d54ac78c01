#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/rpc/rpc_server.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/fake_rpc_state.hpp"
#include "support/log_capture.hpp"
#include "support/sandbox.hpp"
#include "support/wait.hpp"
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

// Entries of a /proc folder of this process, "." and ".." left out.
std::size_t entry_count(const char* folder) {
  std::size_t n = 0;
  DIR* d = ::opendir(folder);
  while (const dirent* e = d ? ::readdir(d) : nullptr) n += e->d_name[0] != '.' ? 1 : 0;
  if (d) ::closedir(d);
  return n;
}

std::size_t thread_count() { return entry_count("/proc/self/task"); }

class ListenerTest : public ::testing::Test {
 protected:
  // This test's own process counts as a launched game unless a test says otherwise.
  ListenerTest() { processes_.add(::getpid(), "this-test"); }

  // Registers the session of another game, "game-1".
  void launch_another_game() {
    RpcSession session;
    session.instance_id = "game-1";
    session.game_token = "the-token";
    session.game_uid = "vizoz";
    state_.launch(kOtherSession, session);
  }

  // What the other game, a process of its own started now, is answered when it asks for its
  // token on `port`.
  std::string other_game_token(std::uint16_t port) {
    test::ChildProcess game(
        {test::rpc_probe_path(), "--port", std::to_string(port), "--wait-stdin", "token:" + kOtherSession});
    processes_.add(game.pid(), "game-1");
    game.write_stdin("go\n");
    auto [out, status] = game.wait();
    EXPECT_EQ(status, 0);
    return out;
  }

  static inline const std::string kOtherSession = "0123456789abcdef0123456789abcdef";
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
  ASSERT_TRUE(test::eventually([&] { return !state_.listener_port(RpcKind::Standard); }));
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
    EXPECT_EQ(c->read_answer(test::kInProcessWait.limit).string_value, "{}");
  }
}

// One game holding as many connections as it may cannot keep another from its token: its next
// connection is closed at once, the other game's are served, and a place it frees is taken again.
TEST_F(ListenerTest, AGameHoldingManyConnectionsLeavesAnotherItsTokenAndStopEndsThemAll) {
  test::LogCapture capture(log::Level::Warn);
  launch_another_game();
  std::vector<std::unique_ptr<RawConnection>> kept;
  std::size_t refusals = 0;
  for (const RpcKind kind : {RpcKind::Standard, RpcKind::Retro}) {
    SCOPED_TRACE(kind_word(kind));
    const auto port = server_.listener_port(kind);
    ASSERT_TRUE(port);
    std::vector<std::unique_ptr<RawConnection>> open;
    for (std::size_t i = 0; i < ConnectionSet::kMaxPerInstance; ++i)
      open.push_back(std::make_unique<RawConnection>(*port));
    RawConnection one_more(*port);
    EXPECT_TRUE(one_more.closed_by_peer(test::kInProcessWait.limit));
    EXPECT_TRUE(capture.wait_for("rpc_connection_refused", ++refusals));

    if (kind == RpcKind::Standard) {
      EXPECT_EQ(other_game_token(*port), "REPLY auth_getGameToken value=the-token\n");
    }

    // A place that frees up is taken again.
    open.pop_back();
    std::unique_ptr<RawConnection> again;
    ASSERT_TRUE(test::eventually([&] {
      again = std::make_unique<RawConnection>(*port);
      if (kind == RpcKind::Retro) {
        again->send(std::string("connect\0", 8));
        return again->read_retro_replies(1, test::kInProcessWait.limit) == std::vector<std::string>{"ignored"};
      }
      again->send(RawMessage("dodeVersion_get").string_field(1, "s").bytes());
      return again->read_answer(test::kInProcessWait.limit).string_value == "{}";
    }));
    kept.push_back(std::move(open.front()));
    kept.push_back(std::move(again));
  }
  server_.stop();
  for (const auto& connection : kept) EXPECT_TRUE(connection->closed_by_peer(test::kInProcessWait.limit));
}

// The count behind the refusals: a game holds at most kMaxPerInstance connections; the set's limit
// counts what games hold beyond their first few, so that games filling it still leave every game
// those few.
TEST(ConnectionSetTest, EachGameHasItsCapAndItsReservedPlaces) {
  constexpr std::size_t kLimit = 30;
  const std::size_t reserved = ConnectionSet::kReservedPerInstance;
  ConnectionSet set(kLimit);
  std::vector<std::uint64_t> ids;
  // Enters a connection of `game`; why not when refused.
  const auto enter = [&](const char* game) -> std::optional<std::string> {
    auto id = set.enter(::open("/dev/null", O_RDONLY | O_CLOEXEC), {game});
    if (!id) return id.error();
    ids.push_back(*id);
    return std::nullopt;
  };
  for (std::size_t i = 0; i < ConnectionSet::kMaxPerInstance; ++i) ASSERT_EQ(enter("a"), std::nullopt) << i;
  const std::uint64_t a_first = ids.front();
  const std::uint64_t a_last = ids.back();
  EXPECT_EQ(enter("a"), fmt::format("more than {} connections of one game", ConnectionSet::kMaxPerInstance));

  // "a" takes kMaxPerInstance - reserved places of the limit; "b" gets its reserved ones and the rest.
  const std::size_t left = kLimit - (ConnectionSet::kMaxPerInstance - reserved);
  for (std::size_t i = 0; i < reserved + left; ++i) ASSERT_EQ(enter("b"), std::nullopt) << i;
  EXPECT_EQ(enter("b"), fmt::format("more than {} connections", kLimit));
  // The set is full, and a third game still gets its reserved places, no more.
  for (std::size_t i = 0; i < reserved; ++i) EXPECT_EQ(enter("c"), std::nullopt) << i;
  EXPECT_NE(enter("c"), std::nullopt);
  EXPECT_EQ(set.held_by("c"), reserved);

  // A place "a" frees beyond its reserved ones is anyone's.
  set.leave(a_last);
  EXPECT_EQ(enter("c"), std::nullopt);
  EXPECT_NE(enter("a"), std::nullopt);
  // One it frees among its reserved ones is its own again.
  set.leave(a_first);
  EXPECT_EQ(enter("a"), std::nullopt);
  EXPECT_EQ(set.held_by("a"), ConnectionSet::kMaxPerInstance - 1);

  for (const std::uint64_t id : ids) set.leave(id);
  EXPECT_EQ(set.size(), 0u);
  EXPECT_EQ(set.held_by("a"), 0u);
  set.stop();
  EXPECT_EQ(enter("d"), "") << "a stopping set refuses without a reason to log";
}

// The threads that served connections wait for the next ones, a few at most, and all of them end
// with the stop: none is left behind to touch the state the listener was given.
TEST_F(ListenerTest, ThreadsKeptBetweenConnectionsAreFewAndEndWithTheStop) {
  const std::size_t before = thread_count();
  const std::size_t most = before + 1 + RpcListener::kMaxParkedThreads;
  const auto port = server_.listener_port(RpcKind::Standard);
  ASSERT_TRUE(port);
  const auto answered = [](RawConnection& c) {
    return c.send(RawMessage("dodeVersion_get").string_field(1, "s").bytes()) &&
           c.read_answer(test::kInProcessWait.limit).string_value == "{}";
  };
  {
    std::vector<std::unique_ptr<RawConnection>> at_once;
    for (int i = 0; i < 12; ++i) at_once.push_back(std::make_unique<RawConnection>(*port));
    for (const auto& c : at_once) EXPECT_TRUE(answered(*c));
    EXPECT_GE(thread_count(), before + 12);
  }
  ASSERT_TRUE(test::eventually([&] { return thread_count() <= most; }));
  // One after another: a thread still finishing the last connection may make the pool grow for a
  // while, never for good.
  for (int i = 0; i < 30; ++i) {
    RawConnection one(*port);
    EXPECT_TRUE(answered(one));
  }
  ASSERT_TRUE(test::eventually([&] { return thread_count() <= most; }));
  server_.stop();
  EXPECT_TRUE(test::eventually([&] { return thread_count() == before; }));
}

// The folder's own descriptor counts in both measures alike.
std::size_t descriptor_count() { return entry_count("/proc/self/fd"); }

// Games that connect for one call each while the listener is stopped under them: whichever
// moment the stop meets (a lead being handed on, a thread parking, a connection being served),
// it waits for every thread of the pool and leaves neither a thread nor a descriptor behind.
TEST_F(ListenerTest, StopsAmidShortConnectionsLeaveNoThreadOrDescriptorBehind) {
  const RpcContext context{state_, processes_, keys_};
  const std::size_t threads_before = thread_count();
  // The probe's own socket and the peer check's kept descriptors come with the first connection.
  {
    auto warm = RpcListener::start(RpcKind::Standard, context);
    ASSERT_TRUE(warm);
    RawConnection one((*warm)->port());
    ASSERT_TRUE(one.send(RawMessage("dodeVersion_get").string_field(1, "s").bytes()));
    ASSERT_EQ(one.read_answer(test::kInProcessWait.limit).string_value, "{}");
  }
  // Its pool's threads end just after the stop returns, each closing what it kept.
  ASSERT_TRUE(test::eventually([&] { return thread_count() == threads_before; }));
  const std::size_t descriptors_before = descriptor_count();
  constexpr int kRounds = 15;
  constexpr int kGames = 6;
  for (int round = 0; round < kRounds; ++round) {
    auto started = RpcListener::start(round % 2 ? RpcKind::Retro : RpcKind::Standard, context);
    ASSERT_TRUE(started);
    const std::shared_ptr<RpcListener> listener = *started;
    const std::uint16_t port = listener->port();
    const RpcKind kind = listener->kind();
    std::atomic<int> answered{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> games;
    for (int g = 0; g < kGames; ++g) {
      games.emplace_back([&] {
        while (!done) {
          std::unique_ptr<RawConnection> connected;
          try {
            connected = std::make_unique<RawConnection>(port);
          } catch (const std::system_error&) {
            return;  // the listener is gone: this round is over
          }
          RawConnection& c = *connected;
          if (kind == RpcKind::Standard) {
            if (c.send(RawMessage("dodeVersion_get").string_field(1, "s").bytes()) &&
                c.read_answer(test::kInProcessWait.limit).string_value == "{}") {
              ++answered;
            }
          } else if (c.send(std::string("connect\0", 8)) &&
                     !c.read_retro_replies(1, test::kInProcessWait.limit).empty()) {
            ++answered;
          }
        }
      });
    }
    // Stopped at a different point of the traffic each round.
    ASSERT_TRUE(test::eventually([&] { return answered >= 1 + round * 3; }));
    listener->stop();
    EXPECT_FALSE(listener->accepting());
    EXPECT_EQ(listener->connections(), 0u);
    done = true;
    for (auto& g : games) g.join();
  }
  EXPECT_TRUE(test::eventually([&] { return thread_count() == threads_before; }))
      << thread_count() << " threads, " << threads_before << " before";
  EXPECT_TRUE(test::eventually([&] { return descriptor_count() == descriptors_before; }))
      << descriptor_count() << " descriptors, " << descriptors_before << " before";
}

// A listener whose loop fails may be let go from its own failure report, on a thread of its own
// pool: the stop that follows waits for the rest of the pool, not for the thread it runs on.
TEST_F(ListenerTest, AListenerLetGoFromItsOwnFailureReportEndsItsPool) {
  const std::size_t threads_before = thread_count();
  const RpcContext context{state_, processes_, keys_};
  std::mutex mu;
  std::shared_ptr<RpcListener> held;
  bool let_go = false;
  auto started = RpcListener::start(RpcKind::Standard, context, [&](std::uint16_t) {
    std::shared_ptr<RpcListener> last;
    {
      std::lock_guard lock(mu);
      last.swap(held);
    }
    last.reset();
    std::lock_guard lock(mu);
    let_go = true;
  });
  ASSERT_TRUE(started);
  const std::uint16_t port = (*started)->port();
  {
    std::lock_guard lock(mu);
    held = std::move(*started);
  }
  // A served connection first, so that the pool holds a parked thread beside the leading one.
  {
    RawConnection one(port);
    ASSERT_TRUE(one.send(RawMessage("dodeVersion_get").string_field(1, "s").bytes()));
    ASSERT_EQ(one.read_answer(test::kInProcessWait.limit).string_value, "{}");
  }
  const int listener = listening_socket(port);
  ASSERT_GE(listener, 0);
  ::shutdown(listener, SHUT_RD);
  EXPECT_TRUE(test::eventually([&] {
    std::lock_guard lock(mu);
    return let_go;
  }));
  EXPECT_TRUE(test::eventually([&] { return thread_count() == threads_before; }))
      << thread_count() << " threads, " << threads_before << " before";
}

// Connections from processes the launcher never started are closed at once, hold no slot and no
// thread, and so cannot keep a game from its session however many of them there are.
TEST_F(ListenerTest, IdleStrangersAreClosedAtOnceAndNeverLockAGameOut) {
  test::LogCapture capture(log::Level::Warn);
  processes_.remove_instance("this-test");
  launch_another_game();
  const auto port = server_.listener_port(RpcKind::Standard);
  ASSERT_TRUE(port);

  std::vector<std::unique_ptr<RawConnection>> strangers;
  for (std::size_t i = 0; i < ConnectionSet::kMaxConnections + 20; ++i) {
    strangers.push_back(std::make_unique<RawConnection>(*port));
  }
  for (const auto& stranger : strangers) ASSERT_TRUE(stranger->closed_by_peer(test::kInProcessWait.limit));
  EXPECT_TRUE(capture.messages_containing("rpc_connection_refused").empty());
  // The line of a refusal may follow its close.
  EXPECT_TRUE(test::eventually([&] {
    return capture.messages_containing("rpc_peer_rejected").size() == strangers.size();
  })) << capture.messages_containing("rpc_peer_rejected").size()
      << " refusals logged of " << strangers.size();

  // A game started meanwhile is answered, the strangers still connected from their side.
  EXPECT_EQ(other_game_token(*port), "REPLY auth_getGameToken value=the-token\n");
}

// A start under way that never ends: every peer not known yet waits for it.
class EndlessStart final : public LaunchedProcesses {
 public:
  std::vector<LaunchedProcess> launched_processes() const override { return {}; }
  bool wait_for_starts(std::chrono::milliseconds timeout) const override {
    std::unique_lock lock(mu_);
    if (timeout.count() > 0) ended_.wait(lock, [&] { return over_; });
    return true;
  }
  void end() {
    {
      std::lock_guard lock(mu_);
      over_ = true;
    }
    ended_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable ended_;
  bool over_ = false;
};

TEST_F(ListenerTest, OnlyAFewUnknownPeersWaitForAStartAndTheRestAreClosedAtOnce) {
  EndlessStart starts;
  RpcServer server(state_, starts, keys_);
  const auto port = server.listener_port(RpcKind::Retro);
  ASSERT_TRUE(port);
  std::vector<std::unique_ptr<RawConnection>> peers;
  for (std::size_t i = 0; i < ConnectionSet::kMaxWaiting + 10; ++i) {
    peers.push_back(std::make_unique<RawConnection>(*port));
  }
  std::size_t closed = 0;
  for (std::size_t i = ConnectionSet::kMaxWaiting; i < peers.size(); ++i)
    closed += peers[i]->closed_by_peer(test::kInProcessWait.limit) ? 1 : 0;
  EXPECT_EQ(closed, 10u);
  // The waiting ones are closed once the start has ended and they are still not a game's. (A look
  // for a close that must not come: a short one cannot fail because the machine is slow.)
  EXPECT_FALSE(peers.front()->closed_by_peer(std::chrono::milliseconds(50)));
  starts.end();
  for (std::size_t i = 0; i < ConnectionSet::kMaxWaiting; ++i)
    EXPECT_TRUE(peers[i]->closed_by_peer(test::kInProcessWait.limit));
}

TEST_F(ListenerTest, AConnectionIdlePastTheReadTimeOutIsClosed) {
  RpcServer server(state_, processes_, keys_, std::chrono::milliseconds(200));
  for (const RpcKind kind : {RpcKind::Standard, RpcKind::Retro}) {
    const auto port = server.listener_port(kind);
    ASSERT_TRUE(port);
    RawConnection silent(*port);
    EXPECT_TRUE(silent.closed_by_peer(test::kInProcessWait.limit)) << kind_word(kind);
  }
}

}  // namespace
}  // namespace kestro::rpc
