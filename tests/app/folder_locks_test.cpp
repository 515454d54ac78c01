#include "core/app/folder_locks.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/session/device_identity.hpp"
#include "core/settings/settings_store.hpp"
#include "core/util/folder_fd.hpp"
#include "support/build_paths.hpp"
#include "support/expected_of.hpp"
#include "support/sandbox.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace kestro::app {
namespace {

namespace fs = std::filesystem;

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// What the descriptor `fd`, once open on the file `was`, is now: "closed" (or another file's),
// "close-on-exec", or "inherited" by every program the process starts.
std::string state_of(int fd, const util::FileId& was) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || util::file_id(st) != was) return "closed";
  return close_on_exec(fd) ? "close-on-exec" : "inherited";
}

// The restart of a process holding both locks, up to the exec: the descriptors it hands on, each
// as the new image finds it (under its number, no longer close-on-exec), and the file it is open on.
struct HandedOn {
  int fd;
  util::FileId file;
};
std::vector<HandedOn> restart_handing_on(test::Sandbox& sandbox) {
  std::vector<HandedOn> handed;
  FolderLocks before_exec;
  EXPECT_TRUE(before_exec.acquire());
  before_exec.hand_on_to_exec();
  for (const char* variable : {kInheritedConfigLockVariable, kInheritedDataLockVariable}) {
    const char* named = std::getenv(variable);
    EXPECT_NE(named, nullptr) << variable;
    if (!named) continue;
    const int fd = std::stoi(named);
    EXPECT_FALSE(close_on_exec(fd)) << variable << ": the descriptor survives the exec";
    // The exec replaces the image: what survives is the open file, under the number it had.
    const int survivor = ::fcntl(fd, F_DUPFD, 0);
    struct stat st {};
    EXPECT_EQ(::fstat(survivor, &st), 0);
    sandbox.env().set(variable, std::to_string(survivor));
    handed.push_back({survivor, util::file_id(st)});
  }
  return handed;
}

// One table for both folders: a second holder of either is refused, naming that folder, until
// the first lets go; other folders have locks of their own, and one folder given for both is held
// once.
TEST(FolderLocks, OneHolderPerFolderUntilItLetsGo) {
  struct Case {
    const char* kind;
    const char* variable;
    const char* other_variable;  // of the process's other folder
  };
  for (const Case& c : {Case{"configuration", "KESTRO_LAUNCHER_CONFIG_DIR", "KESTRO_LAUNCHER_DATA_DIR"},
                        Case{"data", "KESTRO_LAUNCHER_DATA_DIR", "KESTRO_LAUNCHER_CONFIG_DIR"}}) {
    SCOPED_TRACE(c.kind);
    test::Sandbox sandbox;
    const auto use = [&](const fs::path& folder, const std::string& other) {
      sandbox.env().set(c.variable, folder.string());
      sandbox.env().set(c.other_variable, (sandbox.root() / other).string());
    };
    const fs::path folder = sandbox.root() / "new" / c.kind;
    use(folder, "first");
    {
      FolderLocks first;
      ASSERT_TRUE(first.acquire());
      EXPECT_TRUE(fs::is_directory(folder)) << "the folder is made";
      EXPECT_TRUE(first.acquire()) << "taking it again is a no-op";

      // A second process with this folder, and its other folder of its own.
      use(folder, "second");
      FolderLocks second;
      EXPECT_EQ(test::error_of(second.acquire()),
                fmt::format("Another Kestro Launcher process is using the {} folder {}", c.kind, folder.string()));
      EXPECT_FALSE(second.held());

      // Other folders have locks of their own.
      use(sandbox.root() / "third", "third-other");
      EXPECT_TRUE(FolderLocks().acquire());
    }
    use(folder, "second");
    EXPECT_TRUE(FolderLocks().acquire()) << "the lock goes with its holder";

    // A folder that cannot be made is an error of its own.
    test::write_file(sandbox.root() / "file", "");
    use(sandbox.root() / "file" / "sub", "fourth");
    EXPECT_EQ(test::error_of(FolderLocks().acquire()),
              fmt::format("Failed to lock the {} folder {}: Not a directory (os error 20)", c.kind,
                          (sandbox.root() / "file" / "sub").string()));
  }

  // One folder for both: held once, and a second process is kept out of it.
  test::Sandbox sandbox;
  sandbox.env().set("KESTRO_LAUNCHER_DATA_DIR", sandbox.config_dir().string());
  FolderLocks both;
  ASSERT_TRUE(both.acquire());
  EXPECT_EQ(test::error_of(FolderLocks().acquire()),
            "Another Kestro Launcher process is using the configuration folder " + sandbox.config_dir().string());
}

// The process's own work in its folders is not kept out by the locks it holds on them: the first
// sign-in's device id is made in the configuration folder while the launcher holds it.
TEST(FolderLocks, TheHolderStillMakesItsDeviceIdInTheLockedFolder) {
  test::Sandbox sandbox;
  FolderLocks held;
  ASSERT_TRUE(held.acquire());
  // Run aside: a caller waiting on the held lock would never come back.
  auto made = std::make_shared<std::atomic<bool>>(false);
  std::thread([made] {
    if (session::get_or_create_device_id_blocking()) *made = true;
  }).detach();
  EXPECT_TRUE(test::eventually([&] { return made->load(); })) << "the device id is made";
  EXPECT_TRUE(fs::exists(sandbox.config_dir() / "device_id.txt"));
}

TEST(FolderLocks, ARestartHandsTheHeldLocksOnThroughExec) {
  test::Sandbox sandbox;
  const std::vector<HandedOn> handed = restart_handing_on(sandbox);
  ASSERT_EQ(handed.size(), 2u);
  // The new image, at the top of its main.
  FolderLocks after_exec = FolderLocks::inherited_from_environment();
  EXPECT_EQ(std::getenv(kInheritedConfigLockVariable), nullptr) << "nothing started later sees it";
  EXPECT_EQ(std::getenv(kInheritedDataLockVariable), nullptr) << "nothing started later sees it";
  EXPECT_FALSE(FolderLocks().acquire()) << "held all along";
  ASSERT_TRUE(after_exec.acquire()) << "the new image keeps the locks instead of meeting itself";
  EXPECT_TRUE(after_exec.config().held());
  EXPECT_TRUE(after_exec.data().held());
  for (const HandedOn& h : handed)
    EXPECT_EQ(state_of(h.fd, h.file), "close-on-exec") << "game processes must not inherit it";
  // Still held by the new image alone: a process with another configuration folder is kept out of
  // the data folder.
  sandbox.env().set("KESTRO_LAUNCHER_CONFIG_DIR", (sandbox.root() / "elsewhere").string());
  EXPECT_EQ(test::error_of(FolderLocks().acquire()),
            "Another Kestro Launcher process is using the data folder " + sandbox.data_dir().string());

  // A named descriptor that is not this folder's lock file is not taken for it, and is closed.
  const int unrelated = ::open("/dev/null", O_RDONLY);
  struct stat null_file {};
  ASSERT_EQ(::fstat(unrelated, &null_file), 0);
  sandbox.env().set(kInheritedConfigLockVariable, std::to_string(unrelated));
  sandbox.env().set(kInheritedDataLockVariable, std::to_string(unrelated));
  sandbox.env().set("KESTRO_LAUNCHER_CONFIG_DIR", (sandbox.root() / "other").string());
  sandbox.env().set("KESTRO_LAUNCHER_DATA_DIR", (sandbox.root() / "other-data").string());
  FolderLocks stranger = FolderLocks::inherited_from_environment();
  ASSERT_TRUE(stranger.acquire());
  EXPECT_EQ(state_of(unrelated, util::file_id(null_file)), "closed");
  EXPECT_TRUE(stranger.config().held());
  EXPECT_TRUE(stranger.data().held()) << "one number named twice is closed once";
}

// The descriptors a restart hands on, when the new image does not adopt them: from the moment it
// reads them none reaches a program it starts, and one it does not adopt is closed, whether its
// folder went away meanwhile (renamed, another folder made at its name) or the configuration
// folder's lock failed before the data folder's was looked at.
TEST(FolderLocks, DescriptorsNotAdoptedNeverReachAProgramStarted) {
  struct Case {
    const char* name;
    bool folders_replaced;    // both folders renamed away, new ones made at their names
    bool config_cannot_lock;  // the configuration folder, changed, cannot be made
    bool acquired;
    std::vector<std::string> after;  // the configuration folder's descriptor, then the data folder's
  };
  const Case cases[] = {
      {"the folders replaced", true, false, true, {"closed", "closed"}},
      {"the configuration folder's lock fails first", false, true, false, {"closed", "close-on-exec"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Sandbox sandbox;
    const std::vector<HandedOn> handed = restart_handing_on(sandbox);
    ASSERT_EQ(handed.size(), 2u);
    if (c.folders_replaced) {
      for (const fs::path& folder : {sandbox.config_dir(), sandbox.data_dir()}) {
        fs::rename(folder, folder.string() + ".old");
        fs::create_directories(folder);
      }
    }
    if (c.config_cannot_lock) {
      test::write_file(sandbox.root() / "file", "");
      sandbox.env().set("KESTRO_LAUNCHER_CONFIG_DIR", (sandbox.root() / "file" / "sub").string());
    }
    FolderLocks after_exec = FolderLocks::inherited_from_environment();
    for (const HandedOn& h : handed) EXPECT_EQ(state_of(h.fd, h.file), "close-on-exec") << "as soon as it is read";
    EXPECT_EQ(after_exec.acquire().has_value(), c.acquired);
    std::vector<std::string> after;
    for (const HandedOn& h : handed) after.push_back(state_of(h.fd, h.file));
    EXPECT_EQ(after, c.after);
  }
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

// A second kestro-invoke beside a running one: kept out, at once and touching nothing, when it
// shares either folder (a configuration folder of its own is not enough: the data folder holds
// the games' settings and install paths); with folders of its own it runs.
TEST(FolderLockProcesses, ASecondProcessOnTheSameFolderFailsAtOnce) {
  struct Case {
    const char* name;
    bool own_config;
    bool own_data;
    const char* refusal;  // the folder named, or none: it runs
  };
  const Case cases[] = {
      {"the same folders", false, false, "configuration"},
      {"a configuration folder of its own, the same data folder", true, false, "data"},
      {"the same configuration folder, a data folder of its own", false, true, "configuration"},
      {"folders of its own", true, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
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

    if (c.own_config) sandbox.env().set("KESTRO_LAUNCHER_CONFIG_DIR", (sandbox.root() / "config2").string());
    if (c.own_data) sandbox.env().set("KESTRO_LAUNCHER_DATA_DIR", (sandbox.root() / "data2").string());
    Invoke second({"get_install_path", "{}"}, sandbox.root() / "second.err");
    if (!c.refusal) {
      EXPECT_EQ(second.read_line().rfind("OK ", 0), 0u) << second.errors();
      EXPECT_EQ(second.finish(), 0);
      EXPECT_EQ(first.finish(), 0);
      continue;
    }
    EXPECT_EQ(second.read_line(), "") << "no call is made";
    EXPECT_EQ(second.finish(), 1);
    // Its one line on standard error is all it writes: the running process's log is neither
    // rotated nor written to.
    const fs::path shared = std::string_view(c.refusal) == "data" ? sandbox.data_dir() : sandbox.config_dir();
    EXPECT_EQ(second.errors(),
              fmt::format("Another Kestro Launcher process is using the {} folder {}\n", c.refusal, shared.string()));
    EXPECT_EQ(log_files(), files_before);
    const std::string log_after = test::read_file(logs / "kestro-launcher.log");
    EXPECT_TRUE(log_after.starts_with(log_before));
    EXPECT_EQ(log_after.find("Starting Kestro Launcher", log_before.size()), std::string::npos) << log_after;

    EXPECT_EQ(first.finish(), 0);
    Invoke third({"get_install_path", "{}"}, sandbox.root() / "third.err");
    EXPECT_EQ(third.read_line().rfind("OK ", 0), 0u) << third.errors();
    EXPECT_EQ(third.finish(), 0);
  }
}

// What a player or a tool may do to the files of a folder a running process holds: remove each of
// them, or put another file in its place (a lock on a file there, such as the lock file the
// launcher once kept, goes with that file). A second process sharing the folder is still kept out,
// naming it, for either folder.
TEST(FolderLockProcesses, FilesRemovedOrReplacedInTheFolderLetNoSecondProcessIn) {
  struct Case {
    const char* kind;
    bool replaced;  // each file replaced by another one; otherwise removed
  };
  for (const Case& c :
       {Case{"configuration", false}, Case{"configuration", true}, Case{"data", false}, Case{"data", true}}) {
    SCOPED_TRACE(std::string(c.kind) + (c.replaced ? ", files replaced" : ", files removed"));
    test::Sandbox sandbox;
    Invoke first({}, sandbox.root() / "first.err");
    first.send("get_install_path\n");
    ASSERT_EQ(first.read_line().rfind("OK ", 0), 0u) << first.errors();

    const bool config = std::string_view(c.kind) == "configuration";
    const fs::path shared = config ? sandbox.config_dir() : sandbox.data_dir();
    // Each file there, and the name of the lock file the launcher once kept in each folder.
    std::set<fs::path> files{shared / "kestro-launcher.lock"};
    for (const auto& entry : fs::directory_iterator(shared)) {
      if (entry.is_regular_file()) files.insert(entry.path());
    }
    for (const fs::path& file : files) {
      if (c.replaced) {
        test::write_file(sandbox.root() / "other", "another file");
        fs::rename(sandbox.root() / "other", file);
      } else {
        fs::remove(file);
      }
    }

    // The second process has the other folder of its own.
    sandbox.env().set(config ? "KESTRO_LAUNCHER_DATA_DIR" : "KESTRO_LAUNCHER_CONFIG_DIR",
                      (sandbox.root() / "own").string());
    Invoke second({"get_install_path", "{}"}, sandbox.root() / "second.err");
    EXPECT_EQ(second.read_line(), "") << "no call is made";
    EXPECT_EQ(second.finish(), 1);
    EXPECT_EQ(second.errors(),
              fmt::format("Another Kestro Launcher process is using the {} folder {}\n", c.kind, shared.string()));
    EXPECT_EQ(first.finish(), 0);
  }
}

TEST(FolderLockProcesses, ProcessesStartedTogetherNeverLoseEachOthersChanges) {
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
