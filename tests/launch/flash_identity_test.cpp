/*
 * Exercises the identity that load_flash_identity hands out, 21 characters kept in an encrypted
 * per-user file, and the keys that build_flash_key makes from it and decode_flash_key reads back.
 * The fixture tests run the loader in a sandbox, steer it through environment variables and file
 * contents, and compare the returned identity with the bytes on disk, the copies kept aside and
 * the captured log. A usable file is kept, a plain one is converted, and an unusable one is set
 * aside before a new identity takes its place.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/launch/flash_identity.hpp"
#include "support/log_capture.hpp"
#include "support/sandbox.hpp"

namespace kestro::launch {
namespace {

namespace fs = std::filesystem;

struct IdentityFixture : ::testing::Test {
  test::Sandbox sandbox;
  fs::path file = sandbox.root() / "roaming" / "com.kestro.launcher" / ".flash-identity";

  // USERNAME outranks USER, so a value inherited from the machine running the tests would override
  // the names that the tests set through USER.
  IdentityFixture() {
    sandbox.env().unset("USERNAME");
    sandbox.env().set("USER", "alice");
  }

  // The names of the files beside the identity file that hold a kept-aside copy.
  std::vector<std::string> kept_aside() const {
    std::vector<std::string> names;
    // Iterating throws when the folder does not exist, so a load or a write must have created it
    // first. The order of the entries is unspecified, so a copy has to be found by its content and
    // not by its position.
    for (const auto& e : fs::directory_iterator(file.parent_path())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".flash-identity.unreadable-")) names.push_back(name);
    }
    return names;
  }
};

TEST(FlashIdentity, GeneratedIdentitiesAreValidWithTheirCheckCharacter) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = generate_flash_identity();
    ASSERT_TRUE(is_valid_flash_identity(id)) << id;
    EXPECT_EQ(id.substr(18), "#01");
    unsigned sum = 0;
    for (int k = 0; k < 17; ++k) sum += static_cast<unsigned char>(id[k]);
    // The check character is the low four bits of the byte sum, as an uppercase hexadecimal digit.
    // % binds tighter than &, and as 256 is a multiple of 16 the modulo does not change the digit:
    // a sum of 1497 gives 217, then 9.
    EXPECT_EQ(id[17], "0123456789ABCDEF"[sum % 256 & 0x0F]) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(FlashIdentity, Validity) {
  // Validity covers the shape alone: 18 letters or digits, # at index 18, then two digits. The
  // check character is not compared: the first 17 characters here sum to 1497, which calls for 9,
  // yet both 7 and z pass.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"AbCdEfGhIjKlMnOpQ7#01", true},   {"AbCdEfGhIjKlMnOpQz#42", true},
      {"AbCdEfGhIjKlMnOpQ#701", false},  {"AbCdEfGhIjKlMnOpQ7#0", false},
      {"AbCdEfGhIjKlMnOpQ7#01 ", false}, {"AbCdEfGhIjKlMn-pQ7#01", false},
      {"AbCdEfGhIjKlMnOpQ7#0x", false},  {"", false}};
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_flash_identity(text), valid) << text;
}

TEST_F(IdentityFixture, FirstUseCreatesTheEncryptedFileAndLaterUsesKeepIt) {
  test::LogCapture log;
  const std::string first = load_flash_identity();
  ASSERT_TRUE(is_valid_flash_identity(first));
  const std::string bytes = test::read_file(file);
  ASSERT_EQ(bytes.size(), kIdentityFileSize);
  EXPECT_EQ(bytes.substr(0, 5), std::string("KFKE\x01"));
  EXPECT_EQ(bytes.find(first), std::string::npos);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  EXPECT_EQ(load_flash_identity(), first);
  EXPECT_EQ(test::read_file(file), bytes);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(kept_aside().empty());
}

TEST_F(IdentityFixture, KeysCarryTheSameIdentityWithDifferentSalts) {
  const std::string id = load_flash_identity();
  const std::string a = build_flash_key(id);
  const std::string b = build_flash_key(id);
  ASSERT_EQ(a.size(), kFlashKeyLength);
  EXPECT_EQ(a.find('='), std::string::npos);
  EXPECT_NE(a.substr(0, 20), b.substr(0, 20));  // 16 salt bytes fill the first 21 characters
  EXPECT_EQ(decode_flash_key(a).value(), id);
  EXPECT_EQ(decode_flash_key(b).value(), id);

  std::string tampered = a;
  // The swap always changes the character. At six bits each, character 30 starts at bit 180, in
  // byte 22, so the damage lies beyond the 16 salt bytes.
  tampered[30] = tampered[30] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(decode_flash_key(tampered));
  EXPECT_FALSE(decode_flash_key(a.substr(1)));
}

TEST_F(IdentityFixture, LegacyPlainFileIsAcceptedAndRewrittenEncrypted) {
  const std::string legacy = "Zz09AbCdEfGhIjKlM3#07";
  // The line ending must be stripped before the length is judged. The unusual #07 suffix shows
  // that the old identity is adopted and not regenerated.
  test::write_file(file, legacy + "\r\n");
  test::LogCapture log;
  EXPECT_EQ(load_flash_identity(), legacy);
  const std::string bytes = test::read_file(file);
  EXPECT_EQ(bytes.size(), kIdentityFileSize);
  EXPECT_EQ(bytes.substr(0, 4), "KFKE");
  EXPECT_EQ(load_flash_identity(), legacy);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(kept_aside().empty());
}

TEST_F(IdentityFixture, UnusableFilesAreKeptAsideWithAWarningThenReplaced) {
  const std::string original = load_flash_identity();
  const std::string encrypted = test::read_file(file);
  struct Case {
    const char* what;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"truncated", encrypted.substr(0, 40)},
      {"33 bytes with the header", encrypted.substr(0, 33)},
      {"plain text with # at 17", "AbCdEfGhIjKlMnOpQ#701"},
      {"flipped tag",
       [&] {
         std::string s = encrypted;
         s.back() = static_cast<char>(s.back() ^ 1);
         return s;
       }()},
  };
  // Copies pile up over the cases, so the count also proves that a later copy does not overwrite
  // an earlier one.
  std::size_t aside = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::write_file(file, c.content);
    // A fresh capture for each case, opened before both loads: the single warning expected below
    // must come from the first, and the second must add none.
    test::LogCapture log;
    const std::string replaced = load_flash_identity();
    EXPECT_TRUE(is_valid_flash_identity(replaced));
    EXPECT_NE(replaced, original);
    EXPECT_EQ(test::read_file(file).size(), kIdentityFileSize);
    EXPECT_EQ(load_flash_identity(), replaced);
    ++aside;
    const auto names = kept_aside();
    ASSERT_EQ(names.size(), aside);
    const auto warnings = log.messages_containing("kept aside as");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(log.lines().front().level, log::Level::Warn);
    // The kept copy holds what was there.
    bool found = false;
    for (const auto& name : names) found |= test::read_file(file.parent_path() / name) == c.content;
    EXPECT_TRUE(found);
  }
}

TEST_F(IdentityFixture, AnotherUsersFileCannotBeDecrypted) {
  const std::string alices = load_flash_identity();
  sandbox.env().set("USER", "bob");
  const std::string bobs = load_flash_identity();
  EXPECT_NE(bobs, alices);
  EXPECT_EQ(kept_aside().size(), 1u);
  // The file now belongs to bob. Had USER been read first, someone-else could not decrypt it and a
  // new identity would come back.
  sandbox.env().set("USERNAME", "bob");
  sandbox.env().set("USER", "someone-else");
  EXPECT_EQ(load_flash_identity(), bobs);  // USERNAME comes first
}

TEST_F(IdentityFixture, WithoutARoamingFolderEveryUseGetsAnUnsavedIdentity) {
  sandbox.env().unset("XDG_CONFIG_HOME");
  sandbox.env().unset("HOME");
  const std::string a = load_flash_identity();
  EXPECT_TRUE(is_valid_flash_identity(a));
  EXPECT_NE(load_flash_identity(), a);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(IdentityFixture, AFileThatCannotBeKeptAsideIsLeftAlone) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  test::write_file(file, "garbage");
  // Without write permission on the folder its entries cannot be renamed or replaced, while the
  // file itself stays readable.
  fs::permissions(file.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  test::LogCapture log;
  const std::string used = load_flash_identity();
  fs::permissions(file.parent_path(), fs::perms::owner_all);
  EXPECT_TRUE(is_valid_flash_identity(used));
  EXPECT_EQ(test::read_file(file), "garbage");
  EXPECT_EQ(log.messages_containing("could not be kept aside").size(), 1u);
}

}  // namespace
}  // namespace kestro::launch
