/*
 * Exercises the stored device id from first creation through reuse, replacement of bad content,
 * racing callers and failure messages, then the text that stands for the machine and its SHA-256
 * hash. The id tests compare three things after a call: the returned value, the bytes in
 * device_id.txt and the captured log lines. Every test has its own sandbox or needs no
 * environment, and the log capture is in place before the first call so that its counts cover all
 * calls.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/session/device_identity.hpp"
#include "core/util/digest.hpp"
#include "core/util/env.hpp"
#include "support/log_capture.hpp"
#include "support/sandbox.hpp"
#include "support/text_match.hpp"

namespace kestro::test {
namespace {

using session::get_or_create_device_id_blocking;
using session::machine_identity;

bool is_uuid_v4_text(const std::string& s) { return test::matches_whole(s, test::kUuidV4Pattern); }

TEST(DeviceId, CreatedOnceAsBareUuidThenReadBack) {
  Sandbox sandbox;
  LogCapture logs;
  const auto first = get_or_create_device_id_blocking();
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(is_uuid_v4_text(*first)) << *first;
  const auto file = sandbox.config_dir() / "device_id.txt";
  EXPECT_EQ(read_file(file), *first);  // no line break
  // The mask drops the file type bits that stat puts in st_mode, leaving the permissions: 0700
  // means that only the owner can enter the folder.
  struct stat st {};
  ASSERT_EQ(::stat(sandbox.config_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const auto second = get_or_create_device_id_blocking();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  // The capture has seen both calls, so a count of one shows that the second call read the file
  // instead of generating again.
  EXPECT_EQ(logs.messages_containing("Generated new device ID").size(), 1u);
}

// The files kept aside beside `file`, with their contents.
std::vector<std::string> kept_aside(const std::filesystem::path& file) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(file.parent_path())) {
    // The id file itself lacks the suffix and is passed over. Directory order is unspecified, so
    // comparing the result with a list is dependable only for one kept file or none.
    if (e.path().filename().string().starts_with(file.filename().string() + ".invalid-"))
      out.push_back(read_file(e.path()));
  }
  return out;
}

// A stored UUID is read trimmed and never rewritten. A blank file is replaced; any other content
// (a 100 kB text broke every sign-in) is kept aside beside the file and replaced by a new id.
TEST(DeviceId, StoredUuidIsKeptAnythingElseIsKeptAsideAndReplaced) {
  enum class Outcome { Kept, Replaced, KeptAsideAndReplaced };
  struct Case {
    std::string stored;
    Outcome outcome;
  };
  // The UUID near misses are one character short (35), one too long (37) and one with a plus sign
  // for the first hyphen, so neither length nor hex digits alone may decide. The last entry is
  // 102400 bytes.
  const std::vector<Case> cases = {
      {"1b4e28ba-2fa1-41d2-883f-0016d3cca427\n", Outcome::Kept},
      {" \t1B4E28BA-2FA1-41D2-883F-0016D3CCA427 ", Outcome::Kept},
      {"   \n\t", Outcome::Replaced},
      {"", Outcome::Replaced},
      {"  my own device \t\n", Outcome::KeptAsideAndReplaced},
      {"1b4e28ba-2fa1-41d2-883f-0016d3cca42", Outcome::KeptAsideAndReplaced},
      {"1b4e28ba-2fa1-41d2-883f-0016d3cca427x", Outcome::KeptAsideAndReplaced},
      {"1b4e28ba+2fa1-41d2-883f-0016d3cca427", Outcome::KeptAsideAndReplaced},
      {"\xff\xfe", Outcome::KeptAsideAndReplaced},
      {std::string(100 * 1024, 'a'), Outcome::KeptAsideAndReplaced},
  };
  for (const auto& c : cases) {
    // Forty characters show a 36-character UUID whole and keep the 102400-byte case from flooding
    // a failure message.
    SCOPED_TRACE(c.stored.substr(0, 40));
    Sandbox sandbox;
    LogCapture logs;
    const auto file = sandbox.config_dir() / "device_id.txt";
    write_file(file, c.stored);
    const auto id = get_or_create_device_id_blocking();
    ASSERT_TRUE(id) << id.error();
    if (c.outcome == Outcome::Kept) {
      // Only the surrounding blanks go: the upper-case id comes back in upper case.
      EXPECT_EQ(*id, std::string(util::trim_unicode(c.stored)));
      EXPECT_EQ(read_file(file), c.stored);  // never rewritten
      EXPECT_TRUE(logs.messages_containing("Generated new device ID").empty());
      continue;
    }
    EXPECT_TRUE(is_uuid_v4_text(*id)) << *id;
    EXPECT_EQ(read_file(file), *id);
    EXPECT_EQ(logs.messages_containing("Generated new device ID").size(), 1u);
    if (c.outcome == Outcome::KeptAsideAndReplaced) {
      // The whole stored text must survive, outer blanks included, in exactly one file.
      EXPECT_EQ(kept_aside(file), std::vector<std::string>{c.stored});
      EXPECT_EQ(logs.messages_containing("is not a device ID; kept aside as").size(), 1u);
      // The new id is read back as it is.
      EXPECT_EQ(get_or_create_device_id_blocking().value(), *id);
    } else {
      EXPECT_TRUE(kept_aside(file).empty());
    }
  }
}

TEST(DeviceId, RacingCallersAllGetTheOneIdThatWasWritten) {
  // The race exists only while no id file is there, so each round starts with a new sandbox. Ten
  // rounds give the threads more chances to collide.
  for (int round = 0; round < 10; ++round) {
    Sandbox sandbox;
    LogCapture logs;
    // All eight slots exist before a thread starts, so the references stay valid, and each thread
    // writes only its own slot, so no lock is needed.
    std::vector<std::string> ids(8);
    std::vector<std::thread> threads;
    for (auto& slot : ids) {
      threads.emplace_back([&slot] {
        auto id = get_or_create_device_id_blocking();
        // A failure is stored as text so that it shows in the comparison: seven equal ids and one
        // error make a set of two.
        slot = id ? *id : "error: " + id.error();
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u) << ids[0];
    EXPECT_EQ(read_file(sandbox.config_dir() / "device_id.txt"), ids[0]);
    EXPECT_EQ(logs.messages_containing("Generated new device ID").size(), 1u);
  }
}

TEST(DeviceId, FailuresNameTheStep) {
  Sandbox sandbox;
  // A file where the configuration folder should be.
  write_file(sandbox.root() / "not-a-folder", "x");
  // Looking up device_id.txt below a regular file fails with ENOTDIR, which is error 20 on Linux.
  sandbox.env().set("KESTRO_LAUNCHER_CONFIG_DIR", (sandbox.root() / "not-a-folder").string());
  auto id = get_or_create_device_id_blocking();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), "Failed to read device ID: Not a directory (os error 20)");

  // Something other than a file in its place is refused without waiting on it.
  sandbox.env().set("KESTRO_LAUNCHER_CONFIG_DIR", sandbox.config_dir().string());
  std::filesystem::create_directories(sandbox.config_dir());
  const auto file = sandbox.config_dir() / "device_id.txt";
  // Nothing opens this pipe for writing, so an ordinary blocking open for reading would hang the
  // test.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  id = get_or_create_device_id_blocking();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), "Failed to read device ID: " + file.string() + " is not a regular file");

  // Each of these three can supply a folder, so all must be gone before the lookup has nowhere
  // left to go.
  sandbox.env().unset("KESTRO_LAUNCHER_CONFIG_DIR");
  sandbox.env().unset("XDG_CONFIG_HOME");
  sandbox.env().unset("HOME");
  id = get_or_create_device_id_blocking();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), "Config directory not found");
}

TEST(HardwareHash, MachineIdentityFallsBackInOrder) {
  Sandbox sandbox;
  const auto machine_id = sandbox.root() / "machine-id";
  const auto missing = sandbox.root() / "no-machine-id";
  // Both variables are set from the start, so each later step shows which source wins, not merely
  // which one exists.
  sandbox.env().set("COMPUTERNAME", "DESKTOP-1");
  sandbox.env().set("HOSTNAME", "host-1");

  write_file(machine_id, "0123456789abcdef0123456789abcdef\n");
  EXPECT_EQ(machine_identity(machine_id), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(machine_identity(missing), "DESKTOP-1");
  sandbox.env().set("COMPUTERNAME", "");  // set, even empty, counts
  EXPECT_EQ(machine_identity(missing), "");
  sandbox.env().unset("COMPUTERNAME");
  EXPECT_EQ(machine_identity(missing), "host-1");
  sandbox.env().unset("HOSTNAME");
  EXPECT_EQ(machine_identity(missing), "unknown-machine");
}

TEST(HardwareHash, IsTheSha256HexOfTheIdentityText) {
  // Pins the digest of the last fallback text, while the short second input checks the hash
  // function by itself.
  EXPECT_EQ(util::sha256_hex("unknown-machine"), "02e627a4a71798c4330ec85968a75e4d98a3e74ff02d028934318b7361d25573");
  EXPECT_EQ(util::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace kestro::test
