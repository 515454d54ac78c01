#include "core/log/rotating_log.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/sandbox.hpp"

namespace kestro::log {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(LogLimits, SizeAndCopiesAreClamped) {
  const std::pair<std::uint64_t, std::uint64_t> sizes[] = {
      {0, kMiB},
      {1, kMiB},
      {10, 10 * kMiB},
      {1024, 1024 * kMiB},
      {1025, 1024 * kMiB},
      {5000, 1024 * kMiB},
      {std::numeric_limits<std::uint64_t>::max(), 1024 * kMiB},
  };
  for (const auto& [mb, bytes] : sizes) EXPECT_EQ(log_max_bytes(mb), bytes) << mb;
  const std::pair<std::uint8_t, std::uint32_t> copies[] = {{0, 1},   {1, 1},    {5, 5},   {20, 20},
                                                           {21, 20}, {200, 20}, {255, 20}};
  for (const auto& [n, kept] : copies) EXPECT_EQ(log_max_files(n), kept) << int(n);
}

TEST(LogLimits, RotatedPathAppendsTheIndexToTheFileName) {
  EXPECT_EQ(rotated_log_path("/var/logs/kestro-launcher.log", 1), fs::path("/var/logs/kestro-launcher.log.1"));
  EXPECT_EQ(rotated_log_path("/var/logs/app.txt", 4294967295u), fs::path("/var/logs/app.txt.4294967295"));
  EXPECT_EQ(rotated_log_path("/var/logs/", 3), fs::path("/var/logs/kestro-launcher.log.3"));
  EXPECT_EQ(rotated_log_path("", 2), fs::path("kestro-launcher.log.2"));
}

class RotatingLog : public ::testing::Test {
 protected:
  fs::path dir() const { return sb_.root() / "logs"; }
  fs::path file() const { return dir() / "kestro-launcher.log"; }
  fs::path copy(std::uint32_t i) const { return rotated_log_path(file(), i); }

  std::shared_ptr<RotatingLogWriter> open(std::uint64_t max_bytes, std::uint32_t max_files) {
    fs::create_directories(dir());
    auto w = open_rotating_log(file(), max_bytes, max_files);
    EXPECT_TRUE(w) << (w ? "" : w.error().text());
    return w ? *w : nullptr;
  }
  static void write(RotatingLogWriter& w, const std::string& bytes) {
    auto r = write_rotating_log(w, bytes);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
  }
  // The files from the oldest copy to the current file; "-" for a missing one.
  std::vector<std::string> contents(std::uint32_t copies) const {
    std::vector<std::string> out;
    for (std::uint32_t i = copies; i >= 1; --i) out.push_back(fs::exists(copy(i)) ? read_file(copy(i)) : "-");
    out.push_back(fs::exists(file()) ? read_file(file()) : "-");
    return out;
  }

  test::Sandbox sb_;
};

TEST_F(RotatingLog, AFileOfExactlyTheLimitIsKeptAtOpenAndOneByteMoreIsRotatedBeforeAnyWrite) {
  struct Case {
    std::string existing;
    std::vector<std::string> after_open;  // .1, current
    std::uint64_t size;
  };
  const Case cases[] = {
      {"0123456789", {"-", "0123456789"}, 10},
      {"0123456789X", {"0123456789X", ""}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.existing);
    fs::remove_all(dir());
    write_file(file(), c.existing);
    auto w = open(10, 3);
    ASSERT_TRUE(w);
    EXPECT_EQ(contents(1), c.after_open);
    EXPECT_EQ(w->current_size(), c.size);
    write(*w, "ab");
    EXPECT_EQ(contents(1), (std::vector<std::string>{c.existing, "ab"}));
  }
}

TEST_F(RotatingLog, ALineThatWouldPassTheLimitGoesWholeIntoTheNextFile) {
  auto w = open(10, 3);
  ASSERT_TRUE(w);
  write(*w, "12345");
  write(*w, "67890");  // exactly the limit: no rotation
  EXPECT_EQ(contents(1), (std::vector<std::string>{"-", "1234567890"}));
  write(*w, "x");
  EXPECT_EQ(contents(1), (std::vector<std::string>{"1234567890", "x"}));
  EXPECT_EQ(w->current_size(), 1u);
}

TEST_F(RotatingLog, ALineLongerThanTheLimitRotatesEvenAnEmptyFileAndIsWrittenWhole) {
  auto w = open(10, 3);
  ASSERT_TRUE(w);
  const std::string long_line(25, 'L');
  write(*w, long_line);
  EXPECT_EQ(contents(2), (std::vector<std::string>{"-", "", long_line}));
  write(*w, "next");
  EXPECT_EQ(contents(2), (std::vector<std::string>{"", long_line, "next"}));
}

TEST_F(RotatingLog, RotationShiftsTheCopiesKeepsGapsAndDropsTheOldest) {
  struct Case {
    const char* name;
    std::uint32_t max_files;
    std::vector<std::string> before;  // the oldest copy first, the current file last; "-" missing
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {"one copy", 1, {"old", "cur"}, {"cur", "new"}},
      {"gap at .2", 4, {"-", "c3", "-", "c1", "cur"}, {"c3", "-", "c1", "cur", "new"}},
      {"full set", 3, {"c3", "c2", "c1", "cur"}, {"c2", "c1", "cur", "new"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    // Lay out `before` on the copies max_files+1 .. 1 and the file, so the deleted copy is seen.
    const auto n = static_cast<std::uint32_t>(c.before.size()) - 1;
    for (std::uint32_t k = 0; k < n; ++k) {
      if (c.before[k] != "-") write_file(copy(n - k), c.before[k]);
    }
    write_file(file(), c.before.back());
    auto w = open(3, c.max_files);
    ASSERT_TRUE(w);
    write(*w, "new");
    auto got = contents(n + 1);
    EXPECT_EQ(got.front(), "-") << "no copy beyond max_files";
    got.erase(got.begin());
    EXPECT_EQ(got, c.after);
  }
}

TEST_F(RotatingLog, LoweringTheNumberOfCopiesLeavesTheHigherCopiesUntouched) {
  for (std::uint32_t i = 1; i <= 5; ++i) write_file(copy(i), fmt::format("c{}", i));
  write_file(file(), "cur");
  auto w = open(3, 2);
  ASSERT_TRUE(w);
  write(*w, "aaa");
  write(*w, "bbb");
  EXPECT_EQ(contents(5), (std::vector<std::string>{"c5", "c4", "c3", "cur", "aaa", "bbb"}));
}

// A rotation that fails leaves no file open; every later write tries again (even one that would
// fit), so once the cause is gone the next line lands in a file, and the retries lose no copy.
TEST_F(RotatingLog, AfterAFailedRotationEveryWriteTriesAgainUntilTheFileIsBack) {
  struct Case {
    const char* name;
    std::function<void()> block;  // before the write that rotates
    std::function<void()> unblock;
    std::string error;
    std::vector<std::string> after;  // .2, .1, current once the cause is gone and "z" was written
  };
  const Case cases[] = {
      // The oldest copy cannot be deleted: the full file stays in place and is rotated later.
      {"oldest copy cannot be deleted",
       [&] { fs::create_directories(copy(2) / "blocker"); },
       [&] { fs::remove_all(copy(2)); },
       "Is a directory (os error 21)",
       {"old", "12345678", "z"}},
      // The new file cannot be created (its name is a link into a missing folder): the copies
      // moved up once, and retrying while the file is missing does not move them again, which
      // would push "old" out.
      {"new file cannot be created",
       [&] {
         fs::remove(file());
         fs::create_symlink(dir() / "missing" / "log", file());
       },
       [&] { fs::remove(file()); },
       "No such file or directory (os error 2)",
       {"old", "-", "z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    fs::create_directories(dir());
    write_file(copy(1), "old");
    auto w = open(10, 2);
    ASSERT_TRUE(w);
    write(*w, "12345678");
    c.block();

    auto r = write_rotating_log(*w, "abcde");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_FALSE(w->has_file());
    r = write_rotating_log(*w, "y");  // would fit, but there is no file: it tries again
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);

    c.unblock();
    write(*w, "z");
    EXPECT_TRUE(w->has_file());
    EXPECT_EQ(contents(2), c.after);
  }
}

TEST_F(RotatingLog, TheStartUpRotationFailureFailsTheOpen) {
  write_file(file(), "0123456789X");
  fs::create_directories(copy(2) / "blocker");
  auto w = open_rotating_log(file(), 10, 2);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "Is a directory (os error 21)");
}

// Eight threads write 20,000 numbered lines each through one writer with a 1 MiB limit and 20
// copies; everything fits in the copies, so every line must be found exactly once, whole, and
// each thread's lines in the order it wrote them.
TEST_F(RotatingLog, ConcurrentLinesStayWholeAcrossRotations) {
  constexpr int kThreads = 8;
  constexpr int kLines = 20'000;
  auto w = open(kMiB, 20);
  ASSERT_TRUE(w);
  const auto line = [](int t, int n) {
    return fmt::format("t{} n{:05} {}\n", t, n, std::string(40 + (n % 23), static_cast<char>('a' + (t * 7 + n) % 26)));
  };
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kLines; ++n) failures[t] += write_rotating_log(*w, line(t, n)) ? 0 : 1;
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0);

  std::vector<int> next(kThreads, 0);
  int files = 0;
  for (const auto& text : contents(20)) {
    if (text == "-") continue;
    ++files;
    EXPECT_LE(text.size(), kMiB);
    std::size_t pos = 0;
    while (pos < text.size()) {
      const auto end = text.find('\n', pos);
      ASSERT_NE(end, std::string::npos) << "torn last line";
      const std::string got = text.substr(pos, end - pos + 1);
      int t = -1, n = -1;
      ASSERT_EQ(std::sscanf(got.c_str(), "t%d n%d", &t, &n), 2) << got;
      ASSERT_TRUE(t >= 0 && t < kThreads) << got;
      ASSERT_EQ(got, line(t, n));
      ASSERT_EQ(n, next[t]) << "line lost or out of order";
      ++next[t];
      pos = end + 1;
    }
  }
  EXPECT_GE(files, 9);  // about 10 MB went through a 1 MiB file
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
}

}  // namespace
}  // namespace kestro::log
