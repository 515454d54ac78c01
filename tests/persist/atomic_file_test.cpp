#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/persist/atomic_file.hpp"
#include "core/persist/persist_error.hpp"
#include "support/sandbox.hpp"

namespace kestro::persist {
namespace {

TEST(AtomicFile, WritesCreatesFoldersAndReadsBack) {
  test::Sandbox box;
  const auto path = box.root() / "a" / "b" / "store.json";
  ASSERT_TRUE(write_file_atomic(path, "first"));
  ASSERT_TRUE(write_file_atomic(path, "second"));
  auto read = read_file_if_exists(path, 64);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->value_or("<none>"), "second");
  // Nothing but the store is left in its folder.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(AtomicFile, StaleTemporariesOfKilledWritesAreRemoved) {
  test::Sandbox box;
  const auto path = box.root() / "store.json";
  const auto stale = box.root() / ".store.json.tmp-0badf00d";
  const auto fresh = box.root() / ".store.json.tmp-12345678";
  const auto other = box.root() / ".other.json.tmp-0badf00d";
  for (const auto& p : {stale, fresh, other}) test::write_file(p, "torn");
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(2);
  std::filesystem::last_write_time(stale, old);
  std::filesystem::last_write_time(other, old);
  ASSERT_TRUE(write_file_atomic(path, "whole"));
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(fresh));  // may belong to a write still running
  EXPECT_TRUE(std::filesystem::exists(other));  // another store's
  EXPECT_EQ(test::read_file(path), "whole");
}

// The start-up sweep: the temporaries of every store in a folder, nothing else.
TEST(AtomicFile, SweepRemovesTheTemporariesOfEveryStore) {
  test::Sandbox box;
  const auto dir = box.root() / "config";
  const struct {
    const char* name;
    bool temporary;
  } cases[] = {
      {".settings.json.tmp-0badf00d", true},
      {".accounts.json.tmp-12345678", true},
      {".x.tmp-abcdef01", true},
      {"settings.json", false},
      {".settings.json.tmp-0BADF00D", false},
      {".settings.json.tmp-0badf00", false},
      {"settings.json.tmp-0badf00d", false},
      {".settings.json.tmp-0badf00d.bak", false},
      {".tmp-0badf00d", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_store_temporary_name(c.name), c.temporary) << c.name;
    test::write_file(dir / c.name, "x");
  }
  std::filesystem::create_directories(dir / ".folder.json.tmp-0badf00d");  // not a file: left

  // With a patience, only the temporaries written before it go.
  remove_store_temporaries(dir, std::chrono::minutes(1));
  for (const auto& c : cases) EXPECT_TRUE(std::filesystem::exists(dir / c.name)) << c.name;
  std::filesystem::last_write_time(dir / ".x.tmp-abcdef01",
                                   std::filesystem::file_time_type::clock::now() - std::chrono::minutes(2));
  remove_store_temporaries(dir, std::chrono::minutes(1));
  EXPECT_FALSE(std::filesystem::exists(dir / ".x.tmp-abcdef01"));
  EXPECT_TRUE(std::filesystem::exists(dir / ".settings.json.tmp-0badf00d"));

  remove_store_temporaries(dir, std::chrono::seconds(0));
  for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(dir / c.name), !c.temporary) << c.name;
  EXPECT_TRUE(std::filesystem::is_directory(dir / ".folder.json.tmp-0badf00d"));
}

TEST(AtomicFile, PrivateFilesAreOwnerOnly) {
  test::Sandbox box;
  const auto path = box.root() / "secret" / "token.json";
  ASSERT_TRUE(write_file_atomic(path, "x", {.create_parent = true, .private_file = true}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(AtomicFile, FailuresCarryTheSystemText) {
  test::Sandbox box;
  test::write_file(box.root() / "plain", "x");
  auto r = write_file_atomic(box.root() / "plain" / "store.json", "y");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Not a directory (os error 20)");
  EXPECT_EQ(PersistError(r.error()).display(), "IO error: Not a directory (os error 20)");

  auto missing = read_file_if_exists(box.root() / "missing.json", 64);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

// A store is read only when it is a regular file within the store's limit: a FIFO would hang
// the reader and a device such as /dev/zero never ends. Links to a regular file are followed.
TEST(StoreReader, ReadsOnlyRegularFilesWithinTheLimit) {
  test::Sandbox box;
  const auto fifo = box.root() / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto zero = box.root() / "zero.json";
  std::filesystem::create_symlink("/dev/zero", zero);
  const auto folder = box.root() / "folder.json";
  std::filesystem::create_directory(folder);
  const auto big = box.root() / "big.json";
  test::write_file(big, std::string(65, 'x'));
  struct Refused {
    std::filesystem::path path;
    int kind;
    std::string text;
  };
  const Refused refused[] = {
      {fifo, EINVAL, fifo.string() + " is not a regular file"},
      {zero, EINVAL, zero.string() + " is not a regular file"},
      {folder, EINVAL, folder.string() + " is not a regular file"},
      {big, EFBIG, big.string() + " is larger than 64 bytes"},
  };
  for (const auto& c : refused) {
    const auto read = read_file_if_exists(c.path, 64);
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(read.error().os_code(), c.kind) << c.path;
    EXPECT_EQ(read.error().text(), c.text);
  }

  const auto exact = box.root() / "exact.json";
  test::write_file(exact, std::string(64, 'y'));
  const auto link = box.root() / "link.json";
  std::filesystem::create_symlink(exact, link);
  EXPECT_EQ(read_file_if_exists(link, 64).value(), std::string(64, 'y'));
  // Files whose size the system does not know ahead (kernel records) are read to their end.
  const auto stat_record = read_file_if_exists("/proc/self/stat", 4096);
  ASSERT_TRUE(stat_record && *stat_record);
  EXPECT_NE((*stat_record)->find(')'), std::string::npos);
  const auto cut = read_file_if_exists("/proc/self/stat", 4);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().os_code(), EFBIG);
}

// A store is never written larger than its reader takes: what the launcher saved must load.
TEST(StoreWriter, RefusesWhatItsReaderWouldRefuseAndKeepsTheFile) {
  test::Sandbox box;
  const auto path = box.root() / "stores" / "store.json";
  ASSERT_TRUE(write_store_file(path, std::string(64, 'a'), 64));
  EXPECT_EQ(read_file_if_exists(path, 64).value(), std::string(64, 'a'));

  const auto refused = write_store_file(path, std::string(65, 'b'), 64);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_code(), EFBIG);
  EXPECT_EQ(refused.error().text(), path.string() + " would be 65 bytes, more than the 64 it may hold");
  EXPECT_EQ(test::read_file(path), std::string(64, 'a'));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u) << "a refused write leaves no temporary";
}

TEST(PersistErrorDisplay, PrefixesTheWrappedText) {
  EXPECT_EQ(PersistError::config_dir_not_found().display(), "Config directory not found");
  EXPECT_EQ(PersistError(util::IoError::custom("Game not found")).display(), "IO error: Game not found");
  EXPECT_EQ(PersistError(json::Error("trailing characters", json::Position{3, 1})).display(),
            "JSON error: trailing characters at line 3 column 1");
  EXPECT_EQ(PersistError(util::IoError::custom("x")).kind(), PersistError::Kind::Io);
}

const std::string kOldStore(1000, 'o');
const std::string kNewStore(32 * 1024, 'n');

int fail_file_sync(int fd, SyncTarget target) {
  if (target == SyncTarget::File) {
    errno = EIO;
    return -1;
  }
  return ::fsync(fd);
}

int fail_folder_sync(int fd, SyncTarget target) {
  if (target == SyncTarget::Folder) {
    errno = EIO;
    return -1;
  }
  return ::fsync(fd);
}

bool write_text(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return whole;
}

// A private file system of 64 KiB mounted on `dir`, seen only by this process (a child): its own
// mount namespace, inside a user namespace of its own when not root.
bool mount_small_tmpfs(const std::filesystem::path& dir) {
  if (::unshare(CLONE_NEWNS) != 0) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    write_text("/proc/self/setgroups", "deny");
    if (!write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return false;
  }
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return ::mount("kestro-test", dir.c_str(), "tmpfs", 0, "size=64k,mode=0700") == 0;
}

// Fills the file system that holds `dir` but for 8 KiB, less than the new store needs.
void fill_but_8k(const std::filesystem::path& dir) {
  const auto filler = dir / "filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const std::string block(4096, 'f');
  off_t written = 0;
  while (::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size())) written += 4096;
  if (fd < 0 || ::ftruncate(fd, written > 8192 ? written - 8192 : 0) != 0) ::_exit(5);
  ::close(fd);
}

void limit_file_size() {
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = 16 * 1024;
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

struct WriteOutcome {
  bool ran = false;  // false: the machine cannot make this failure
  int error = 0;     // the write's error, 0 when it answered success
  char holds = '?';  // the store's content: 'o' old, 'n' new, '?' anything else
  int others = 0;    // entries beside the store (and the filler), temporaries included
};

// Runs one write in a child process, so that its limits, mounts and flush stay there: `prepare`
// makes the store's folder, the old store is written, `inject` sets up the failure, and the new
// store is written over the old one.
WriteOutcome write_in_child(const std::filesystem::path& dir, bool (*prepare)(const std::filesystem::path&),
                            void (*inject)(const std::filesystem::path&)) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    WriteOutcome out;
    out.ran = prepare(dir);
    if (out.ran) {
      const auto store = dir / "accounts.json";
      if (!write_file_atomic(store, kOldStore)) ::_exit(3);
      inject(dir);
      const auto written = write_file_atomic(store, kNewStore);
      out.error = written ? 0 : written.error().os_code();
      const auto now = read_file_if_exists(store, 1 << 20);
      if (now && *now) out.holds = **now == kOldStore ? 'o' : **now == kNewStore ? 'n' : '?';
      for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const auto name = e.path().filename();
        out.others += name != "accounts.json" && name != "filler";
      }
    }
    const bool sent = ::write(pipe_fds[1], &out, sizeof out) == sizeof out;
    ::_exit(sent ? 0 : 4);
  }
  ::close(pipe_fds[1]);
  WriteOutcome out;
  const bool received = child > 0 && ::read(pipe_fds[0], &out, sizeof out) == sizeof out;
  ::close(pipe_fds[0]);
  int status = 0;
  if (child > 0) ::waitpid(child, &status, 0);
  EXPECT_TRUE(received && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writing child failed: " << status;
  return out;
}

// A write that fails part-way (a file size limit, a full disk, a failed flush) answers its error
// and leaves the old store whole, never a torn one in its place and no temporary beside it. Once
// renamed, a failed flush of the folder is still answered: the new store may not survive a crash.
TEST(AtomicFile, AFailedWriteAnswersItsErrorAndLeavesTheOldStore) {
  struct Row {
    const char* name;
    bool (*prepare)(const std::filesystem::path& dir);
    void (*inject)(const std::filesystem::path& dir);
    int error;
    char holds;
  };
  const auto folder_only = [](const std::filesystem::path& dir) { return std::filesystem::create_directory(dir); };
  const Row rows[] = {
      {"a file size limit", folder_only, [](const std::filesystem::path&) { limit_file_size(); }, EFBIG, 'o'},
      {"a full file system",
       [](const std::filesystem::path& dir) {
         return std::filesystem::create_directory(dir) && mount_small_tmpfs(dir);
       },
       fill_but_8k, ENOSPC, 'o'},
      {"the file's flush fails", folder_only,
       [](const std::filesystem::path&) { replace_sync_for_tests(fail_file_sync); }, EIO, 'o'},
      {"the folder's flush fails", folder_only,
       [](const std::filesystem::path&) { replace_sync_for_tests(fail_folder_sync); }, EIO, 'n'},
  };
  test::Sandbox box;
  std::vector<std::string> not_run;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const WriteOutcome out = write_in_child(box.root() / row.name, row.prepare, row.inject);
    if (!out.ran) {
      not_run.emplace_back(row.name);
      continue;
    }
    EXPECT_EQ(out.error, row.error) << std::strerror(out.error);
    EXPECT_EQ(out.holds, row.holds);
    EXPECT_EQ(out.others, 0);
  }
  if (!not_run.empty()) GTEST_SKIP() << "this machine cannot make: " << not_run.front();
}

// A process saving a large document over and over is killed at random moments; the store must
// always hold one of the two documents whole.
TEST(AtomicFile, SurvivesBeingKilledMidWrite) {
  test::Sandbox box;
  const auto path = box.root() / "store.json";
  const std::string doc_a(3 * 1024 * 1024, 'a');
  const std::string doc_b = std::string(2 * 1024 * 1024, 'b') + "end";
  ASSERT_TRUE(write_file_atomic(path, doc_a));

  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_us(200, 20000);
  for (int round = 0; round < 40; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) {
        if (!write_file_atomic(path, i % 2 ? doc_a : doc_b)) ::_exit(3);
      }
    }
    // Killed at a random instant of its writes, whatever the machine's speed.
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own with status " << status;
    const std::string now = test::read_file(path);
    ASSERT_TRUE(now == doc_a || now == doc_b) << "round " << round << ": torn file of " << now.size() << " bytes";
  }
}

}  // namespace
}  // namespace kestro::persist
