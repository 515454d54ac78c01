#include "core/app/config_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/settings/settings_store.hpp"
#include "support/build_paths.hpp"
#include "support/sandbox.hpp"

extern char** environ;

namespace kestro::app {
namespace {

namespace fs = std::filesystem;

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(ConfigFolderLock, OneHolderPerFolderUntilItLetsGo) {
  test::Sandbox sandbox;
  const fs::path folder = sandbox.root() / "new" / "config";
  sandbox.env().set("KESTRO_LAUNCHER_CONFIG_DIR", folder.string());
  {
    ConfigFolderLock first;
    ASSERT_TRUE(first.acquire());
    EXPECT_TRUE(fs::is_regular_file(folder / "kestro-launcher.lock")) << "the folder and the lock file are made";
    EXPECT_TRUE(first.acquire()) << "taking it again is a no-op";

    ConfigFolderLock second;
    EXPECT_EQ(second.acquire().error(),
              "Another Kestro Launcher process is using the configuration folder " + folder.string());
    EXPECT_FALSE(second.held());

    // Another folder has a lock of its own.
    sandbox.env().set("KESTRO_LAUNCHER_CONFIG_DIR", (sandbox.root() / "other").string());
    EXPECT_TRUE(ConfigFolderLock().acquire());
    sandbox.env().set("KESTRO_LAUNCHER_CONFIG_DIR", folder.string());
  }
  EXPECT_TRUE(ConfigFolderLock().acquire()) << "the lock goes with its holder";

  // A folder that cannot be made is an error of its own.
  test::write_file(sandbox.root() / "file", "");
  sandbox.env().set("KESTRO_LAUNCHER_CONFIG_DIR", (sandbox.root() / "file" / "config").string());
  EXPECT_EQ(ConfigFolderLock().acquire().error(), "Failed to lock the configuration folder " +
                                                      (sandbox.root() / "file" / "config").string() +
                                                      ": Not a directory (os error 20)");
}

TEST(ConfigFolderLock, ARestartHandsTheHeldLockOnThroughExec) {
  test::Sandbox sandbox;
  int survivor = -1;
  {
    ConfigFolderLock before_exec;
    ASSERT_TRUE(before_exec.acquire());
    before_exec.hand_on_to_exec();
    const char* named = std::getenv(kInheritedConfigLockVariable);
    ASSERT_NE(named, nullptr);
    const int fd = std::stoi(named);
    EXPECT_FALSE(close_on_exec(fd)) << "the descriptor survives the exec";
    // The exec replaces the image: what survives is the open file, under the number it had.
    survivor = ::fcntl(fd, F_DUPFD, 0);
    ASSERT_GE(survivor, 0);
    sandbox.env().set(kInheritedConfigLockVariable, std::to_string(survivor));
  }
  // The new image, at the top of its main.
  ConfigFolderLock after_exec = ConfigFolderLock::inherited_from_environment();
  EXPECT_EQ(std::getenv(kInheritedConfigLockVariable), nullptr) << "nothing started later sees it";
  EXPECT_FALSE(ConfigFolderLock().acquire()) << "held all along";
  ASSERT_TRUE(after_exec.acquire()) << "the new image keeps the lock instead of meeting itself";
  EXPECT_TRUE(after_exec.held());
  EXPECT_TRUE(close_on_exec(survivor)) << "game processes must not inherit it";

  // A named descriptor that is not this folder's lock file is not taken for it.
  const int unrelated = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  sandbox.env().set(kInheritedConfigLockVariable, std::to_string(unrelated));
  sandbox.env().set("KESTRO_LAUNCHER_CONFIG_DIR", (sandbox.root() / "other").string());
  ConfigFolderLock stranger = ConfigFolderLock::inherited_from_environment();
  ASSERT_TRUE(stranger.acquire());
  EXPECT_NE(::fcntl(unrelated, F_GETFD), -1) << "left open, not adopted";
  ::close(unrelated);
}

// kestro-invoke as a child process: its standard input and output are pipes of the test, its
// standard error goes to a file.
class Invoke {
 public:
  Invoke(const std::vector<std::string>& args, const fs::path& error_file) : error_file_(error_file) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv{const_cast<char*>(test::invoke_path())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, test::invoke_path(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Invoke() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    close_input();
    if (out_ >= 0) ::close(out_);
  }

  void send(const std::string& line) {
    ASSERT_EQ(::write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // The next line of standard output (without its line feed); empty at the end.
  std::string read_line() {
    std::string line;
    char c = 0;
    while (::read(out_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // Closes standard input, reads the rest of the output and waits for the exit status.
  int finish() {
    close_input();
    char buf[4096];
    while (::read(out_, buf, sizeof buf) > 0) {
    }
    int raw = 0;
    if (::waitpid(pid_, &raw, 0) != pid_) return -1;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return *status_;
  }
  std::string errors() const { return test::read_file(error_file_); }

 private:
  fs::path error_file_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::optional<int> status_;
};

TEST(ConfigFolderLockProcesses, ASecondProcessOnTheSameFolderFailsAtOnce) {
  test::Sandbox sandbox;
  // Reading calls from its standard input, the first process runs until the test closes it.
  Invoke first({}, sandbox.root() / "first.err");
  first.send("get_install_path\n");
  ASSERT_EQ(first.read_line().rfind("OK ", 0), 0u) << first.errors();

  const fs::path logs = sandbox.root() / "logs";
  const auto log_files = [&logs] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(logs)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> files_before = log_files();
  const std::string log_before = test::read_file(logs / "kestro-launcher.log");

  Invoke second({"get_install_path", "{}"}, sandbox.root() / "second.err");
  EXPECT_EQ(second.read_line(), "") << "no call is made";
  EXPECT_EQ(second.finish(), 1);
  // Its one line on standard error is all it writes: the running process's log is neither
  // rotated nor written to.
  EXPECT_EQ(second.errors(), "Another Kestro Launcher process is using the configuration folder " +
                                 sandbox.config_dir().string() + "\n");
  EXPECT_EQ(log_files(), files_before);
  const std::string log_after = test::read_file(logs / "kestro-launcher.log");
  EXPECT_TRUE(log_after.starts_with(log_before));
  EXPECT_EQ(log_after.find("Starting Kestro Launcher", log_before.size()), std::string::npos) << log_after;

  EXPECT_EQ(first.finish(), 0);
  Invoke third({"get_install_path", "{}"}, sandbox.root() / "third.err");
  EXPECT_EQ(third.read_line().rfind("OK ", 0), 0u) << third.errors();
  EXPECT_EQ(third.finish(), 0);
}

TEST(ConfigFolderLockProcesses, ProcessesStartedTogetherNeverLoseEachOthersChanges) {
  test::Sandbox sandbox;
  std::vector<std::unique_ptr<Invoke>> runs;
  for (int p = 0; p < 4; ++p) {
    std::vector<std::string> args;
    for (int i = 0; i < 5; ++i) {
      const fs::path folder = sandbox.root() / ("p" + std::to_string(p) + "-" + std::to_string(i));
      args.push_back("add_install_location");
      args.push_back(R"({"name":"n","path":")" + folder.string() + R"("})");
    }
    runs.push_back(std::make_unique<Invoke>(args, sandbox.root() / ("p" + std::to_string(p) + ".err")));
  }
  std::size_t completed = 0;
  for (auto& run : runs) {
    const int status = run->finish();
    ASSERT_TRUE(status == 0 || status == 1) << status << run->errors();
    if (status == 0) ++completed;
  }
  ASSERT_GE(completed, 1u);
  // Every process that ran saw its five locations land; the others changed nothing.
  EXPECT_EQ(settings::load_settings_blocking().value().install_locations.size(), 1 + 5 * completed);
}

}  // namespace
}  // namespace kestro::app
