// One launcher per user: the claim, the hand-over of a second start and the peer checks.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/util/uuid.hpp"
#include "platform/single_instance.hpp"
#include "support/log_capture.hpp"
#include "support/sandbox.hpp"

namespace kestro::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Hand-overs received by a serving instance.
class Inbox {
 public:
  void add(HandOver h) {
    {
      // The lock ends with the inner block, before the notify, so that a woken waiter does not run
      // straight into a mutex that is still held.
      std::lock_guard lock(mu_);
      received_.push_back(std::move(h));
    }
    cv_.notify_all();
  }
  // Waits for the n-th hand-over; the deadline is only a safety net.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu_);
    // The condition is tested under the lock before sleeping and again after each wake-up, so a
    // hand-over that came before this call counts and a spurious wake-up does not. False means
    // that the 30 seconds ran out.
    return cv_.wait_for(lock, 30s, [&] { return received_.size() >= n; });
  }
  // Answers a copy taken under the lock, so that a test can index it while the handler may still
  // be adding.
  std::vector<HandOver> received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<HandOver> received_;
};

// Claims with an empty hand-over and starts serving into `inbox`. Null means that the claim failed
// or that another holder has the address, so callers assert on the result. The handler keeps a
// reference to `inbox`: declare the inbox before the returned instance, so that it is destroyed
// after it.
std::unique_ptr<SingleInstance> claim_primary(const InstanceAddress& address, Inbox& inbox) {
  auto claim = SingleInstance::claim(address, HandOver{});
  EXPECT_TRUE(claim) << (claim ? "" : claim.error());
  if (!claim || !claim->primary) return nullptr;
  claim->primary->serve([&inbox](HandOver h) { inbox.add(std::move(h)); });
  return std::move(claim->primary);
}

// Fills `sa` and answers the length to pass with it. An abstract name starts with a zero byte,
// left by the memset, and is as long as the length says, with no terminator: for the name "ab"
// that is the offset of sun_path plus 3. Passing sizeof sa there would name a different socket,
// with the trailing zeros as part of it. A path ends at its zero byte, so the full size does for
// it.
socklen_t address_of(const InstanceAddress& a, sockaddr_un& sa) {
  std::memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  if (a.socket_path.empty()) {
    std::memcpy(sa.sun_path + 1, a.abstract_name.data(), a.abstract_name.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + a.abstract_name.size());
  }
  std::strcpy(sa.sun_path, a.socket_path.c_str());
  return sizeof sa;
}

// Sends `message` as a second start would and answers what came back before the instance
// closed the connection.
std::string raw_hand_over(const InstanceAddress& a, const std::string& message) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa;
  const socklen_t len = address_of(a, sa);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    ::close(fd);
    return "connect failed";
  }
  (void)!::write(fd, message.data(), message.size());
  ::shutdown(fd, SHUT_WR);
  // Reads up to the end of the stream. An instance that closes without answering leaves this
  // empty, which is how the tests recognise a refusal.
  std::string reply;
  char buf[64];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return reply;
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  fs::path runtime_dir() const { return sandbox.runtime_dir(); }
  // The abstract form, under a name no other test run uses.
  InstanceAddress abstract_address() {
    // With the variable gone, instance_address() falls back to the abstract form, so this has to
    // come before the call. It stays unset for the rest of the test. Abstract names do not live in
    // the sandbox's folders, hence the random part.
    sandbox.env().unset("XDG_RUNTIME_DIR");
    return instance_address("kestro-test-" + util::uuid_v4());
  }

  test::Sandbox sandbox;
};

TEST_F(SingleInstanceTest, AddressFormFollowsTheRuntimeFolder) {
  const auto in_runtime = instance_address("com.kestro.launcher");
  EXPECT_EQ(in_runtime.socket_path, runtime_dir() / "com.kestro.launcher.sock");
  EXPECT_EQ(in_runtime.lock_path, runtime_dir() / "com.kestro.launcher.lock");
  EXPECT_TRUE(in_runtime.abstract_name.empty());

  // Empty, relative and missing folders are each unusable as a runtime folder and give the
  // abstract form.
  for (const char* runtime : {"", "relative/run", "/no/such/folder"}) {
    sandbox.env().set("XDG_RUNTIME_DIR", runtime);
    const auto a = instance_address("com.kestro.launcher");
    EXPECT_TRUE(a.socket_path.empty()) << runtime;
    // The user id is part of the name because no private folder separates users here: user 1000
    // gets "com.kestro.launcher-single-instance-1000".
    EXPECT_EQ(a.abstract_name, "com.kestro.launcher-single-instance-" + std::to_string(::geteuid())) << runtime;
  }
}

TEST_F(SingleInstanceTest, SecondStartIsHandedOverAndTheClaimIsFreeAfterTheHolder) {
  // The runtime folder goes first: abstract_address() unsets XDG_RUNTIME_DIR, and after that
  // instance_address() would no longer give a socket path.
  for (const bool abstract : {false, true}) {
    SCOPED_TRACE(abstract ? "abstract socket" : "runtime folder");
    const InstanceAddress address = abstract ? abstract_address() : instance_address("com.kestro.launcher");
    Inbox inbox;
    auto primary = claim_primary(address, inbox);
    ASSERT_NE(primary, nullptr);

    const HandOver second{{"kestro-launcher", "--flag", "game://42", "naïve"}, "/home/player/games"};
    auto claim = SingleInstance::claim(address, second);
    ASSERT_TRUE(claim) << claim.error();
    EXPECT_TRUE(claim->handed_over);
    EXPECT_EQ(claim->primary, nullptr);
    // Waits before reading element 0, so the test does not depend on the handler having run by the
    // time the second claim returns.
    ASSERT_TRUE(inbox.wait_for(1));
    EXPECT_EQ(inbox.received()[0].args, second.args);
    EXPECT_EQ(inbox.received()[0].cwd, second.cwd);

    // Destroying the holder is what frees the claim; the next claim below must find neither a
    // listener nor a held lock.
    primary.reset();
    if (!abstract) {
      EXPECT_FALSE(fs::exists(address.socket_path)) << "the socket goes with its holder";
    }
    auto next = SingleInstance::claim(address, HandOver{});
    ASSERT_TRUE(next) << next.error();
    EXPECT_NE(next->primary, nullptr) << "a start after the holder ended (a restart) is the instance";
  }
}

TEST_F(SingleInstanceTest, SocketLeftByACrashedHolderIsReplaced) {
  const auto address = instance_address("com.kestro.launcher");
  // Binding creates the socket file and closing the descriptor does not remove it. That leaves
  // what a crash leaves: a file nobody listens on and no lock held.
  const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa;
  const socklen_t len = address_of(address, sa);
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&sa), len), 0);
  ::close(stale);
  ASSERT_TRUE(fs::exists(address.socket_path));

  Inbox inbox;
  auto primary = claim_primary(address, inbox);
  ASSERT_NE(primary, nullptr);
  auto claim = SingleInstance::claim(address, HandOver{{"a"}, "/"});
  ASSERT_TRUE(claim) << claim.error();
  EXPECT_TRUE(claim->handed_over);
}

TEST_F(SingleInstanceTest, HolderThatNeverListensIsWaitedForThenReported) {
  const auto address = instance_address("com.kestro.launcher");
  // A flock belongs to the open file description, so this descriptor stands in for another process
  // although the claim below runs in the same one.
  const int lock = ::open(address.lock_path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  // The lock is taken but no socket exists, so this start can neither become the instance nor hand
  // over. The short limit keeps the test from waiting for the default time.
  auto claim = SingleInstance::claim(address, HandOver{}, 100ms);
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error(), "The running instance does not listen on its socket");
  ::close(lock);
  // Closing the descriptor released the lock. The lock file is still there, so it is the lock and
  // not the file's existence that decides.
  claim = SingleInstance::claim(address, HandOver{}, 100ms);
  ASSERT_TRUE(claim) << claim.error();
  EXPECT_NE(claim->primary, nullptr);
}

TEST_F(SingleInstanceTest, MalformedHandOversAreRefusedAndServingGoesOn) {
  test::LogCapture logs;
  const auto address = instance_address("com.kestro.launcher");
  Inbox inbox;
  auto primary = claim_primary(address, inbox);
  ASSERT_NE(primary, nullptr);
  // In order: no JSON at all, args that are no list, an argument that is no string, a missing cwd,
  // and a list in place of the object. Each one must be closed without an answer and logged once,
  // which makes the 5 entries counted below.
  for (const char* message :
       {"not json", R"({"args":"x","cwd":"/"})", R"({"args":[1],"cwd":"/"})", R"({"args":[]})", "[]"}) {
    EXPECT_EQ(raw_hand_over(address, message), "") << message;
  }
  EXPECT_EQ(raw_hand_over(address, R"({"args":["x"],"cwd":"/"})"), "ok\n");
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.received().size(), 1u);
  EXPECT_EQ(logs.messages_containing("Refused a malformed hand-over").size(), 5u);
}

// Runs `child` in a forked process under the "nobody" user; answers its exit status.
template <class F>
pid_t as_other_user(F child) {
  // The parent gets the pid back at once; exit_status() does the waiting. The child leaves through
  // _exit, so it runs no destructors on its copies of the sandbox and the instance, which could
  // remove files the parent still uses.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group ids change first: once the user ids are no longer root's, the process may not
    // change its groups. Status 99 tells a failed switch apart from the codes the children return.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(99);
    ::_exit(child());
  }
  return pid;
}

// Blocks until the child ends. A child killed by a signal gives -1, which equals none of the
// expected codes.
int exit_status(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SingleInstanceTest, AnotherUserCanNeitherHandOverNorTakeTheHandOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  test::LogCapture logs;

  // Another user's start reaches the abstract socket but is refused without an answer.
  {
    const auto address = abstract_address();
    Inbox inbox;
    auto primary = claim_primary(address, inbox);
    ASSERT_NE(primary, nullptr);
    sockaddr_un sa;
    const socklen_t len = address_of(address, sa);
    const std::string message = R"({"args":["intruder"],"cwd":"/"})";
    const pid_t pid = as_other_user([&] {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) return 2;
      // The holder may refuse and close before the message is written: that is no answer either.
      if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) < 0)
        return errno == EPIPE || errno == ECONNRESET ? 0 : 3;
      ::shutdown(fd, SHUT_WR);
      char buf[8];
      return ::read(fd, buf, sizeof buf) > 0 ? 1 : 0;  // 0: no acknowledgement
    });
    EXPECT_EQ(exit_status(pid), 0);
    EXPECT_EQ(logs.messages_containing("Refused a hand-over from another user (uid 65534)").size(), 1u);
    EXPECT_TRUE(inbox.received().empty());
  }

  // An abstract name taken by another user does not receive our arguments.
  {
    const auto address = abstract_address();
    sockaddr_un sa;
    const socklen_t len = address_of(address, sa);
    // `ready` tells the parent that the other user is listening; without it the claim could come
    // first and find the name free. `done` keeps that listener alive until the claim has been
    // answered: the child's read ends when the parent closes its write end.
    int ready[2];
    int done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t pid = as_other_user([&] {
      ::close(done[1]);  // else the wait below never sees the end of the pipe
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd, 4) != 0) return 2;
      (void)!::write(ready[1], "r", 1);
      char c;
      (void)!::read(done[0], &c, 1);
      return 0;
    });
    ::close(ready[1]);
    ::close(done[0]);
    char c;
    // The parent's own write end is closed by now, so a child that fails before writing ends this
    // read with 0 instead of leaving it blocked.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    auto claim = SingleInstance::claim(address, HandOver{{"secret-arg"}, "/"});
    ASSERT_FALSE(claim);
    EXPECT_EQ(claim.error(), "The instance socket belongs to another user (uid 65534)");
    ::close(done[1]);
    ::close(ready[0]);
    EXPECT_EQ(exit_status(pid), 0);
  }
}

}  // namespace
}  // namespace kestro::platform
