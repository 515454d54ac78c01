/*
 * Checks how manifest text becomes fragments of files and packs, how a manifest is written back as
 * the stored hash file, and how hashes and paths are normalised. The reading tests feed tables of
 * small JSON texts to the parsers and compare either the resulting record or a part of the error
 * text. The writing tests pin the exact output, then send generated manifests through text, disk
 * and a mapped file, expecting equal records back. Tests that touch the disk make their own
 * sandbox, so no order between tests is needed.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "core/gamefiles/content_names.hpp"
#include "core/gamefiles/manifest.hpp"
#include "support/sandbox.hpp"

namespace kestro::gamefiles {
namespace {

// Forty lowercase hex digits, the form a hash has after reading. Two different values let a test
// tell which of two records was kept.
const std::string kHashA(40, 'a');
const std::string kHashB(40, 'b');

// A manifest with one fragment "f" whose files object is `files`.
std::string with_files(const std::string& files) { return R"({"f": {"files": )" + files + "}}"; }

// Each row is one fragment "f" with one file "a.bin", so the same lookup serves the whole table.
// In the row with a nested "x", the member "Hash" holds a number and is still skipped, which shows
// that member names are matched by case. In the row with a repeated path, size 9 comes first and
// size 1 second, and the record with size 1 must remain.
TEST(ManifestReading, AcceptsTheDocumentedForms) {
  struct Case {
    const char* what;
    std::string text;
    DodeFile expected;
  };
  const Case cases[] = {
      {"object form",
       with_files(R"({"a.bin": {"hash": ")" + kHashA + R"(", "size": 3, "executable": true}})"),
       {kHashA, 3, true}},
      {"executable absent", with_files(R"({"a.bin": {"hash": ")" + kHashA + R"(", "size": 0}})"), {kHashA, 0, false}},
      {"array of two", with_files(R"({"a.bin": [")" + kHashA + R"(", 3]})"), {kHashA, 3, false}},
      {"capitals normalised",
       with_files(R"({"a.bin": {"hash": ")" + std::string(40, 'A') + R"(", "size": 1}})"),
       {kHashA, 1, false}},
      {"unknown members skipped",
       with_files(R"({"a.bin": {"x": {"y": [1, {"z": null}]}, "hash": ")" + kHashA + R"(", "size": 1, "Hash": 5}})"),
       {kHashA, 1, false}},
      {"later path wins",
       with_files(R"({"a.bin": [")" + kHashB + R"(", 9], "a.bin": [")" + kHashA + R"(", 1]})"),
       {kHashA, 1, false}},
  };
  // The ASSERT checks leave the test at the first bad row, because the lines after them
  // dereference the result. `c.what` names the row in the failure message.
  for (const auto& c : cases) {
    auto m = parse_game_manifest(c.text);
    ASSERT_TRUE(m) << c.what << ": " << m.error().text();
    ASSERT_EQ(m->size(), 1u) << c.what;
    const DodeFile* file = m->find("f")->files.find("a.bin");
    ASSERT_NE(file, nullptr) << c.what;
    EXPECT_EQ(*file, c.expected) << c.what;
  }

  // In the raw string the JSON holds doubled backslashes, which decode to single ones. The reader
  // then stores the path with forward slashes, so the lookup must use those.
  auto windows = parse_game_manifest(with_files(R"({"data\\sub\\a.bin": [")" + kHashA + R"(", 1]})"));
  ASSERT_TRUE(windows) << windows.error().text();
  EXPECT_TRUE(windows->find("f")->files.contains("data/sub/a.bin"));

  // Empty fragments in both forms; the fragment read last under a name is kept.
  auto fragments =
      parse_game_manifest(R"( {"e": {}, "a": [], "d": [], "d": {"files": {"x": [")" + kHashB + R"(", 2]}}} )");
  ASSERT_TRUE(fragments) << fragments.error().text();
  EXPECT_EQ(*fragments->find("e"), DodeFragment{});
  EXPECT_EQ(*fragments->find("a"), DodeFragment{});
  // The first "d" is an empty array and the second has a file of size 2, so finding that size
  // shows the later fragment replaced the earlier one.
  EXPECT_EQ(fragments->find("d")->files.find("x")->size, 2u);

  // In this reader the first element of a fragment's array form is its packs, whereas the hash
  // file reader expects the files there. The pack's key and its member hash are both given in
  // capitals and must come back in lower case.
  auto packs = parse_game_manifest(R"({"f": [{")" + std::string(40, 'C') + R"(": {"hashes": [")" +
                                   std::string(40, 'D') + R"("], "size": 7}}]})");
  ASSERT_TRUE(packs) << packs.error().text();
  const DodePack* pack = packs->find("f")->packs.find(std::string(40, 'c'));
  ASSERT_NE(pack, nullptr);
  EXPECT_EQ(pack->hashes, std::vector<std::string>{std::string(40, 'd')});
  EXPECT_EQ(pack->size, 7u);
}

TEST(ManifestReading, RefusesWhatIsNotAManifest) {
  // A bare member without braces, so a row can repeat it, leave out the size after it, or append a
  // size of the wrong kind.
  const std::string good = R"("hash": ")" + kHashA + R"(")";
  struct Case {
    const char* what;
    std::string text;
    // An empty string is found at position 0 of any text, so rows with "" check just that reading
    // fails and leave the wording open.
    const char* message;  // part of the error text
  };
  // Sizes must be plain unsigned integers: 1e3 is refused although its value is whole, and
  // 18446744073709551616 is 2^64, one above the largest 64-bit value. A quoted bad hash is cut
  // after 40 characters, so the one with 41 digits appears as forty "a" and "...", while the
  // 40-character one ending in "g" is shown whole.
  const Case cases[] = {
      {"root array", "[]", "expected a map"},
      {"root string", R"("x")", "expected a map"},
      {"empty input", "", ""},
      {"byte-order mark", "\xEF\xBB\xBF{}", ""},
      {"trailing text", "{} x", ""},
      {"fragment of another type", R"({"f": 1})", "expected struct DodeFragment"},
      {"files null", R"({"f": {"files": null}})", "expected a map"},
      {"packs as array", R"({"f": {"packs": []}})", "expected a map"},
      {"file of another type", with_files(R"({"a": "x"})"), "expected struct DodeFile"},
      {"duplicate member", with_files(R"({"a": {)" + good + ", " + good + R"(, "size": 1}})"),
       "duplicate field `hash`"},
      {"hash missing (case differs)", with_files(R"({"a": {"Hash": ")" + kHashA + R"(", "size": 1}})"),
       "missing field `hash`"},
      {"size missing", with_files(R"({"a": {)" + good + "}}"), "missing field `size`"},
      {"array of one", with_files(R"({"a": [")" + kHashA + R"("]})"), "struct DodeFile with 3 elements"},
      {"array too long", with_files(R"({"a": [")" + kHashA + R"(", 1, false, 4]})"), ""},
      {"pack array of one", R"({"f": {"packs": {")" + kHashA + R"(": [[]]}}})", "struct DodePack with 2 elements"},
      {"size 1e3", with_files(R"({"a": {)" + good + R"(, "size": 1e3}})"), "expected u64"},
      {"size 1.5", with_files(R"({"a": {)" + good + R"(, "size": 1.5}})"), "expected u64"},
      {"size -1", with_files(R"({"a": {)" + good + R"(, "size": -1}})"), "expected u64"},
      {"size as text", with_files(R"({"a": {)" + good + R"(, "size": "12"}})"), "expected u64"},
      {"size beyond u64", with_files(R"({"a": {)" + good + R"(, "size": 18446744073709551616}})"), "expected u64"},
      {"executable null", with_files(R"({"a": {)" + good + R"(, "size": 1, "executable": null}})"),
       "expected a boolean"},
      {"hashes with a number", R"({"f": {"packs": {")" + kHashA + R"(": {"hashes": [1], "size": 1}}}})",
       "expected a string"},
      {"parent folder", with_files(R"({"a/../../b": [")" + kHashA + R"(", 1]})"), "unsafe file path `a/../../b`"},
      {"parent folder, Windows form", with_files(R"({"..\\b": [")" + kHashA + R"(", 1]})"), "unsafe file path"},
      {"absolute", with_files(R"({"/etc/passwd": [")" + kHashA + R"(", 1]})"), "unsafe file path"},
      {"drive", with_files(R"({"C:x.bin": [")" + kHashA + R"(", 1]})"), "unsafe file path"},
      {"empty path", with_files(R"({"": [")" + kHashA + R"(", 1]})"), "unsafe file path"},
      {"short hash", with_files(R"({"a": ["abc", 1]})"), "invalid hash `abc` of file `a`"},
      {"hash one digit too long", with_files(R"({"a": [")" + kHashA + R"(0", 1]})"),
       "invalid hash `aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa...` of file `a`"},
      {"hash of 40 characters, not all digits", with_files(R"({"a": [")" + std::string(39, '0') + R"(g", 1]})"),
       "invalid hash `000000000000000000000000000000000000000g` of file `a`"},
      {"hash with a path in it", with_files(R"({"a": ["../../../../../../../../../../../etc/pass", 1]})"),
       "invalid hash"},
      {"pack hash", R"({"f": {"packs": {"p": {"hashes": [], "size": 1}}}})", "invalid pack hash `p`"},
      {"pack member", R"({"f": {"packs": {")" + kHashA + R"(": {"hashes": ["x"], "size": 1}}}})",
       "invalid hash `x` in pack"},
  };
  for (const auto& c : cases) {
    auto m = parse_game_manifest(c.text);
    ASSERT_FALSE(m) << c.what;
    EXPECT_NE(m.error().text().find(c.message), std::string::npos) << c.what << ": " << m.error().text();
  }
}

// A release must not name the records the launcher keeps at the top of an install folder, nor
// its temporary folder: a download would overwrite them (or see its files removed with the
// folder), and a repair would make every later verification pass on the listed content.
TEST(ManifestReading, PathsOfTheLaunchersOwnFilesAreRefused) {
  // Starts with the quote that closes the path, so a row's path is pasted straight into JSON. A
  // path with backslashes therefore needs them doubled in the JSON itself: four in the C++ literal
  // are two in the text and one after decoding.
  const std::string entry = R"(": [")" + kHashA + R"(", 1]})";
  const struct {
    std::string path;
    bool refused;
  } cases[] = {
      {".hashes.json", true},   {".version.json", true},     {"VERSION", true},        {".kestro_tmp", true},
      {".kestro_tmp/x", true},  {".kestro_tmp\\\\x", true},  {"./.hashes.json", true}, {".//VERSION", true},
      {".hashes.json/x", true}, {"sub/.hashes.json", false}, {"sub/VERSION", false},   {".hashes.json.bak", false},
      {"version", false},       {".kestro_tmpx/a", false},
  };
  // The match is on the whole first component and is case-sensitive: "version" and
  // ".kestro_tmpx/a" pass, as does "sub/VERSION". Leading "." and empty components do not hide a
  // name, so "./.hashes.json" and ".//VERSION" are refused, and so is a path that would use a
  // record's name as a folder.
  for (const auto& c : cases) {
    const auto text = with_files(R"({")" + c.path + entry);
    // Both readers must apply the rule, since either one can supply the paths of an install.
    for (const bool hash_file : {false, true}) {
      // Success is turned into an empty string, so one variable serves both outcomes and the
      // accepted rows can simply expect "".
      const auto error = hash_file
                             ? (parse_hash_file(text) ? std::string() : parse_hash_file(text).error().text())
                             : (parse_game_manifest(text) ? std::string() : parse_game_manifest(text).error().text());
      if (c.refused) {
        EXPECT_NE(error.find("names a file the launcher keeps for itself"), std::string::npos)
            << c.path << ": " << error;
      } else {
        EXPECT_EQ(error, "") << c.path;
      }
    }
  }
}

// The two readers differ on a fragment without "files": the manifest reader takes it as empty, the
// hash file reader fails. The expected type name in the errors differs too, HashFileFragment here
// against DodeFragment there.
TEST(ManifestReading, TheVerifiersReadingNeedsTheFilesOfEachFragment) {
  EXPECT_TRUE(parse_game_manifest(R"({"f": {}})"));
  const auto missing = parse_hash_file(R"({"f": {}})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("missing field `files`"), std::string::npos) << missing.error().text();
  const auto short_array = parse_hash_file(R"({"f": []})");
  ASSERT_FALSE(short_array);
  EXPECT_NE(short_array.error().text().find("struct HashFileFragment with 2 elements"), std::string::npos);
  const auto other = parse_hash_file(R"({"f": 1})");
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().text().find("struct HashFileFragment"), std::string::npos);

  // Its array form lists the files first.
  auto ok = parse_hash_file(R"({"f": [{"a": [")" + kHashA + R"(", 4]}]})");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->find("f")->files.find("a")->size, 4u);
  // Packs may be left out even here, in which case they read as empty.
  EXPECT_TRUE(ok->find("f")->packs.empty());
}

TEST(HashFileWriting, WritesFilesBeforePacksAndEveryMember) {
  EXPECT_EQ(serialize_hash_file(GameManifest{}), "{}");

  // The input puts packs before files and gives the file in its short array form, so the expected
  // text shows that the writer sets its own member order and spells out "executable" even when it
  // was absent.
  auto m = parse_game_manifest(R"({"base": {"packs": {")" + kHashB + R"(": {"hashes": [")" + kHashA +
                               R"("], "size": 10}}, "files": {"a.bin": [")" + kHashA + R"(", 5]}}, "empty": {}})");
  ASSERT_TRUE(m) << m.error().text();
  // Doubled braces are literal braces to fmt, and {0} is used twice, as the file's hash and as the
  // pack's member. The comparison is byte for byte, including the two-space indent and the lack of
  // a final newline.
  EXPECT_EQ(serialize_hash_file(*m), fmt::format(R"({{
  "base": {{
    "files": {{
      "a.bin": {{
        "hash": "{0}",
        "size": 5,
        "executable": false
      }}
    }},
    "packs": {{
      "{1}": {{
        "hashes": [
          "{0}"
        ],
        "size": 10
      }}
    }}
  }},
  "empty": {{
    "files": {{}},
    "packs": {{}}
  }}
}})",
                                                 kHashA, kHashB));
}

TEST(HashFileWriting, TenThousandFilesReadBackEqual) {
  GameManifest manifest;
  for (int f = 0; f < 4; ++f) {
    DodeFragment fragment;
    for (int i = 0; i < 2500; ++i) {
      // Numbers run on across fragments, so fragment 1 starts at 2500 and no two files share a
      // path or a hash.
      const int n = f * 2500 + i;
      // The quotes in the name must be escaped on writing and the non-ASCII letter must survive
      // unchanged. The hash is padded to 40 lowercase digits because the reader refuses other
      // lengths.
      fragment.files.insert_or_assign(
          fmt::format("data/dir{}/file {} \"q\" é.bin", n % 13, n),
          DodeFile{fmt::format("{:040x}", n * 2654435761ULL), static_cast<std::uint64_t>(n) * 977, n % 7 == 0});
    }
    // A size of 2^40 does not fit in 32 bits, so a narrowing on either side would show up.
    fragment.packs.insert_or_assign(fmt::format("{:040x}", 1000000 + f),
                                    DodePack{{fmt::format("{:040x}", f * 2654435761ULL)}, 1ULL << 40});
    manifest.insert_or_assign(fmt::format("fragment-{}", f), std::move(fragment));
  }
  const std::string text = serialize_hash_file(manifest);
  auto back = parse_game_manifest(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, manifest);
  // Writing the re-read manifest must give the same bytes, which also pins the order of the
  // entries, not just their content.
  EXPECT_EQ(serialize_hash_file(*back), text);

  test::Sandbox sandbox;
  const auto dir = sandbox.root() / "game";
  ASSERT_TRUE(write_hash_file(dir, manifest));
  auto stored = read_hash_file_text(dir);
  // Two layers are tested: whether reading succeeded, and whether there was a file to read.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, text);
  // A missing file is a success holding no text rather than an error; `value()` would throw if it
  // were reported as a failure.
  EXPECT_EQ(read_hash_file_text(sandbox.root() / "none").value(), std::nullopt);
}

// A mapped text (a fetched manifest spooled to a file) reads as the same text in memory does,
// its pages given back as the reading passes them: the records, and a failure's text and
// position, far past the first pages.
TEST(ManifestReading, AMappedTextReadsAsTheTextInMemory) {
  GameManifest manifest;
  for (int f = 0; f < 2; ++f) {
    DodeFragment fragment;
    for (int n = f * 30000; n < (f + 1) * 30000; ++n) {
      fragment.files.insert_or_assign(fmt::format("data/dir{}/file_{:07}.bin", n % 13, n),
                                      DodeFile{fmt::format("{:040x}", n * 2654435761ULL), 1000u + n, n % 7 == 0});
    }
    manifest.insert_or_assign(fmt::format("fragment-{}", f), std::move(fragment));
  }
  const std::string good = serialize_hash_file(manifest);
  // Guards the premise of the test: the text must exceed 8 MiB, or the reading would not get far
  // beyond the first pages.
  ASSERT_GT(good.size(), 8u << 20);
  // Breaks the last path in the text, so the failure comes near the end. Both strings have 8
  // characters, which keeps the length and all other positions the same: "data/dir4/..." becomes
  // "../../..4/...", refused for its leading ".." components.
  const std::string unsafe = [&] {
    std::string text = good;
    return text.replace(text.rfind("data/dir"), 8, "../../..");
  }();
  // Drops the closing brace of the last fragment, the newline and the root's closing brace, so the
  // text is sound until it suddenly ends.
  const std::string cut = good.substr(0, good.size() - 3);

  test::Sandbox sandbox;
  for (const std::string* text : {&good, &unsafe, &cut}) {
    test::write_file(sandbox.root() / std::string(kHashFileName), *text);
    // The mapping is local to the loop body, so it is gone before the next pass overwrites the
    // same file.
    auto file = MappedHashFile::open(sandbox.root());
    ASSERT_TRUE(file && *file);
    const auto mapped = parse_game_manifest(**file);
    const auto in_memory = parse_game_manifest(*text);
    // Must hold before the branch below, which looks at one result and then uses the other in the
    // same way.
    ASSERT_EQ(mapped.has_value(), in_memory.has_value());
    if (in_memory) {
      EXPECT_EQ(*mapped, manifest);
    } else {
      EXPECT_EQ(mapped.error().text(), in_memory.error().text());
    }
  }
}

TEST(ContentNames, HashesAndPaths) {
  std::string upper(40, 'F');
  EXPECT_TRUE(normalize_content_hash(upper));
  EXPECT_EQ(upper, std::string(40, 'f'));
  EXPECT_TRUE(is_content_hash(upper));
  // Taken by value because the normaliser works in place on its argument.
  for (std::string bad : {std::string(39, 'a'), std::string(41, 'a'), std::string(39, 'a') + "g", std::string()}) {
    EXPECT_FALSE(normalize_content_hash(bad)) << bad;
  }
  // The check accepts lower case alone, so capitals have to go through the normaliser first.
  EXPECT_FALSE(is_content_hash(std::string(40, 'A')));

  struct PathCase {
    std::string_view in;
    const char* out;  // nullptr: refused
  };
  // Only a whole ".." component is refused, so "a..b/c.." passes, and "./a" is kept as it stands
  // rather than shortened. The rows with a NUL give their length explicitly, since a view built
  // from the bare literal would end at the NUL and lose what follows.
  const PathCase cases[] = {
      {"a.bin", "a.bin"},
      {"dir\\sub\\a.bin", "dir/sub/a.bin"},
      {"a..b/c..", "a..b/c.."},
      {"./a", "./a"},
      {"..", nullptr},
      {"a/..", nullptr},
      {"a\\..\\..\\b", nullptr},
      {"/a", nullptr},
      {"\\a", nullptr},
      {"c:\\a", nullptr},
      {"Z:", nullptr},
      {"", nullptr},
      {std::string_view("..\0x", 4), nullptr},
      {std::string_view("a\0b", 3), nullptr},
  };
  for (const auto& c : cases) {
    std::string p(c.in);
    const bool ok = normalize_manifest_path(p);
    EXPECT_EQ(ok, c.out != nullptr) << c.in;
    // The resulting text matters only on acceptance; for a refused path the test makes no demand
    // on what is left in `p`.
    if (ok) {
      EXPECT_EQ(p, c.out) << c.in;
    }
  }
}

}  // namespace
}  // namespace kestro::gamefiles
