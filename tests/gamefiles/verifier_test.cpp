#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/install_fixture.hpp"
#include "core/gamefiles/verifier.hpp"
#include "core/gamefiles/verify_commands.hpp"
#include "core/json/json.hpp"
#include "support/block_on.hpp"
#include "support/fake_content_repository.hpp"
#include "support/sandbox.hpp"

namespace kestro::gamefiles::verify_test {

namespace fs = std::filesystem;

// One listed file: its path, the bytes the hash file lists for it (hash and size come from them
// unless given), and what is on disk (none: nothing).
struct Listed {
  std::string path;
  std::string listed_bytes;
  std::optional<std::string> on_disk;
  std::optional<std::uint64_t> listed_size = std::nullopt;
  std::optional<std::string> listed_hash = std::nullopt;
};

std::string hash_file_text(const std::vector<std::pair<std::string, std::vector<Listed>>>& fragments) {
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  for (const auto& [name, files] : fragments) {
    nlohmann::ordered_json listed = nlohmann::ordered_json::object();
    for (const auto& f : files) {
      listed[f.path] = {{"hash", f.listed_hash.value_or(test::sha1_hex(f.listed_bytes))},
                        {"size", f.listed_size.value_or(f.listed_bytes.size())}};
    }
    root[name] = {{"files", listed}};
  }
  return root.dump();
}

void make_install(const fs::path& dir, const std::vector<std::pair<std::string, std::vector<Listed>>>& fragments) {
  fs::create_directories(dir);
  test::write_file(dir / ".hashes.json", hash_file_text(fragments));
  for (const auto& [name, files] : fragments) {
    for (const auto& f : files) {
      if (!f.on_disk) continue;
      fs::create_directories((dir / f.path).parent_path());
      test::write_file(dir / f.path, *f.on_disk);
    }
  }
}

// A verification run on its own runtime, its events recorded with the moment they came.
struct Recorded {
  std::chrono::steady_clock::time_point at;    // the sink was called
  std::chrono::steady_clock::time_point done;  // it returned
  VerifyProgress progress;
};

class VerifierRun {
 public:
  Expected<VerifyResult, VerifyError> run(const fs::path& dir, VerifyMode mode,
                                          std::function<void(const VerifyProgress&)> also = {}) {
    auto sink = [this, also](const VerifyProgress& p) {
      std::size_t index = 0;
      {
        std::lock_guard lock(mu_);
        index = events_.size();
        const auto at = std::chrono::steady_clock::now();
        events_.push_back({at, at, p});
      }
      if (also) also(p);
      std::lock_guard lock(mu_);
      events_[index].done = std::chrono::steady_clock::now();
    };
    started_ = std::chrono::steady_clock::now();
    return test::block_on(rt_, start_verification(rt_, registry_, sink, "vizoz", dir.string(), mode));
  }
  // When the last run began.
  std::chrono::steady_clock::time_point started() const { return started_; }
  std::vector<Recorded> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  VerificationRegistry& registry() { return registry_; }

 private:
  Runtime rt_{Runtime::Options{.workers = 2, .blocking_threads = 2}};
  VerificationRegistry registry_;
  std::mutex mu_;
  std::vector<Recorded> events_;
  std::chrono::steady_clock::time_point started_;
};

std::string issues_json(const VerifyResult& r) { return json::to_compact(r.issues); }

TEST(Verifier, QuickAndDeepFindWhatEachCanSee) {
  test::Sandbox sandbox;
  const fs::path dir = sandbox.root() / "game";
  const std::string good(3000, 'g');
  const std::string other_bytes(3000, 'o');
  make_install(dir, {{"base",
                      {
                          {"ok.bin", good, good},
                          {"data/short.bin", good, good.substr(0, 2999)},
                          {"data/same-length.bin", good, other_bytes},
                          {"gone.bin", good, std::nullopt},
                          // right bytes, wrong listed size
                          {"sized.bin", good, good, 2},
                          // the publisher wrote the hash in capitals: still a match
                          {"upper.bin", good, good, std::nullopt,
                           [&] {
                             std::string h = test::sha1_hex(good);
                             for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                             return h;
                           }()},
                      }},
                     // listed again by a second fragment: checked once, against the first entry
                     {"hd", {{"ok.bin", "something else", good}}}});
  const std::string h = test::sha1_hex(good);
  const std::string short_hash = test::sha1_hex(good.substr(0, 2999));
  const std::string other_hash = test::sha1_hex(other_bytes);

  VerifierRun v;
  auto quick = v.run(dir, VerifyMode::Quick);
  ASSERT_TRUE(quick) << quick.error().display();
  EXPECT_EQ(quick->total_files, 6u);
  EXPECT_EQ(quick->passed, 3u);
  EXPECT_EQ(quick->failed, 3u);
  EXPECT_EQ(quick->missing, 1u);
  EXPECT_EQ(quick->hash_mismatches, 0u);
  EXPECT_FALSE(quick->success);
  EXPECT_EQ(issues_json(*quick),
            R"([{"path":"data/short.bin","expectedHash":")" + h +
                R"(","actualHash":null,"expectedSize":3000,"actualSize":2999,"status":"sizeMismatch"},)"
                R"({"path":"gone.bin","expectedHash":")" +
                h +
                R"(","actualHash":null,"expectedSize":3000,"actualSize":null,"status":"missing"},)"
                R"({"path":"sized.bin","expectedHash":")" +
                h + R"(","actualHash":null,"expectedSize":2,"actualSize":3000,"status":"sizeMismatch"}])");

  auto deep = v.run(dir, VerifyMode::Deep);
  ASSERT_TRUE(deep) << deep.error().display();
  EXPECT_EQ(deep->passed, 2u);
  EXPECT_EQ(deep->failed, 4u);
  EXPECT_EQ(deep->missing, 1u);
  EXPECT_EQ(deep->hash_mismatches, 2u);
  EXPECT_EQ(issues_json(*deep),
            R"([{"path":"data/short.bin","expectedHash":")" + h + R"(","actualHash":")" + short_hash +
                R"(","expectedSize":3000,"actualSize":2999,"status":"hashMismatch"},)"
                R"({"path":"data/same-length.bin","expectedHash":")" +
                h + R"(","actualHash":")" + other_hash +
                R"(","expectedSize":3000,"actualSize":3000,"status":"hashMismatch"},)"
                R"({"path":"gone.bin","expectedHash":")" +
                h +
                R"(","actualHash":null,"expectedSize":3000,"actualSize":null,"status":"missing"},)"
                R"({"path":"sized.bin","expectedHash":")" +
                h + R"(","actualHash":")" + h + R"(","expectedSize":2,"actualSize":3000,"status":"sizeMismatch"}])");
  EXPECT_EQ(json::to_compact(deep->mode), R"("deep")");

  // Nothing was changed by either run, and neither is registered any more.
  EXPECT_EQ(test::read_file(dir / "data/short.bin"), good.substr(0, 2999));
  EXPECT_FALSE(fs::exists(dir / "gone.bin"));
  EXPECT_EQ(v.registry().find("vizoz"), nullptr);
}

// The quick check looks files up folder by folder: whatever order the folders come in, through a
// linked folder too, a file is found where its path leads, and a path that leads nowhere (a
// missing folder, a file standing where a folder belongs, a name ending in a slash) is missing.
TEST(Verifier, QuickFindsFilesWhateverTheOrderOfTheirFolders) {
  test::Sandbox sandbox;
  const fs::path dir = sandbox.root() / "game";
  struct Case {
    std::string path;
    bool on_disk;
    bool found;
  };
  const std::vector<Case> cases = {
      {"a/1", true, true},      {"b/deep/1", true, true},    {"a/2", true, true},      {"top", true, true},
      {"b/deep/2", true, true}, {"linked/1", false, true},   {"gone/x", false, false}, {"top/x", false, false},
      {"a/", false, false},     {"a/missing", false, false}, {"a/3", true, true},
  };
  std::vector<Listed> listed;
  for (const Case& c : cases) {
    listed.push_back(
        {c.path, "bytes of " + c.path, c.on_disk ? std::optional<std::string>("bytes of " + c.path) : std::nullopt});
  }
  listed[5].listed_bytes = "bytes of a/1";  // the linked folder is "a"
  make_install(dir, {{"base", listed}});
  fs::create_directory_symlink("a", dir / "linked");

  VerifierRun v;
  auto quick = v.run(dir, VerifyMode::Quick);
  ASSERT_TRUE(quick) << quick.error().display();
  std::vector<std::string> missing;
  for (const auto& issue : quick->issues) {
    EXPECT_EQ(issue.status, FileStatus::Missing) << issue.path;
    missing.push_back(issue.path);
  }
  std::vector<std::string> expected_missing;
  for (const Case& c : cases) {
    if (!c.found) expected_missing.push_back(c.path);
  }
  EXPECT_EQ(missing, expected_missing);
  EXPECT_EQ(quick->passed, cases.size() - expected_missing.size());
}

// A quick check of many files looks them up on several threads: the issues still come in the
// listing's order, the counts and events are those of a walk one by one, and a file that cannot
// be looked at fails the run with its own name even when files after it were looked up first.
TEST(Verifier, QuickOfManyFilesReportsInListOrder) {
  test::Sandbox sandbox;
  const fs::path dir = sandbox.root() / "game";
  std::vector<Listed> listed;
  std::vector<std::pair<std::string, FileStatus>> want;
  for (int folder = 0; folder < 10; ++folder) {
    for (int i = 0; i < 100; ++i) {
      const std::string path = "d" + std::to_string(folder) + "/" + std::to_string(i);
      const std::string bytes = "bytes of " + path;
      if (folder == 4) {
        // The whole folder is gone, in the middle of the list.
        listed.push_back({path, bytes, std::nullopt});
        want.emplace_back(path, FileStatus::Missing);
      } else if (i % 37 == 5) {
        listed.push_back({path, bytes, bytes + "!"});
        want.emplace_back(path, FileStatus::SizeMismatch);
      } else if (i % 41 == 3) {
        listed.push_back({path, bytes, std::nullopt});
        want.emplace_back(path, FileStatus::Missing);
      } else {
        listed.push_back({path, bytes, bytes});
      }
    }
  }
  listed.push_back({"d7/now-a-folder", "x", std::nullopt});
  want.emplace_back("d7/now-a-folder", FileStatus::Missing);
  make_install(dir, {{"base", listed}});
  fs::create_directories(dir / "d7/now-a-folder");

  VerifierRun v;
  auto quick = v.run(dir, VerifyMode::Quick);
  ASSERT_TRUE(quick) << quick.error().display();
  std::vector<std::pair<std::string, FileStatus>> got;
  for (const auto& issue : quick->issues) got.emplace_back(issue.path, issue.status);
  EXPECT_EQ(got, want);
  EXPECT_EQ(quick->total_files, listed.size());
  EXPECT_EQ(quick->passed + quick->failed, listed.size());
  const auto events = v.events();
  ASSERT_FALSE(events.empty());
  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_LE(events[i - 1].progress.files_verified, events[i].progress.files_verified);
  }
  EXPECT_EQ(events.back().progress.issues_found, want.size());

  // An escaped name near the end sends the listing through the general reader after look-ups
  // began on what was read straight from the text: the answer is the same.
  std::string text = test::read_file(dir / ".hashes.json");
  const auto at = text.find("\"d7/now-a-folder\"");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 16, "\"d7/now-a-folde\\u0072");
  test::write_file(dir / ".hashes.json", text);
  auto again = v.run(dir, VerifyMode::Quick);
  ASSERT_TRUE(again) << again.error().display();
  got.clear();
  for (const auto& issue : again->issues) got.emplace_back(issue.path, issue.status);
  EXPECT_EQ(got, want);

  // A link loop half-way: the run fails naming it, not any missing file after it.
  fs::remove_all(dir / "d6");
  fs::create_symlink("d6", dir / "d6");
  auto failed = v.run(dir, VerifyMode::Quick);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display().rfind("IO error: d6/0: Too many levels of symbolic links", 0), 0u)
      << failed.error().display();
  EXPECT_EQ(failed.error().code().name, "VERIFY_IO");
}

TEST(Verifier, WhatIsNotARegularFileIsNeverRead) {
  test::Sandbox sandbox;
  const fs::path dir = sandbox.root() / "game";
  make_install(dir, {{"base", {{"folder", "x", std::nullopt}, {"pipe", "", std::nullopt}}}});
  fs::create_directories(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  // A folder of the listed size passes no size check either.
  struct stat st {};
  ASSERT_EQ(::stat((dir / "folder").c_str(), &st), 0);
  make_install(
      dir,
      {{"base", {{"folder", "x", std::nullopt, static_cast<std::uint64_t>(st.st_size)}, {"pipe", "", std::nullopt}}}});
  VerifierRun v;
  for (const VerifyMode mode : {VerifyMode::Quick, VerifyMode::Deep}) {
    auto r = v.run(dir, mode);  // a read of the pipe would never return
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_EQ(r->issues.size(), 2u);
    for (const auto& issue : r->issues) EXPECT_EQ(issue.status, FileStatus::Missing) << issue.path;
    EXPECT_EQ(r->missing, 2u);
    EXPECT_EQ(r->passed, 0u);
    EXPECT_FALSE(r->success);
  }
}

// The listing read straight from the text must be what the general reader gives, errors included,
// whatever shape the hash file has.
TEST(Verifier, ListingAHashFileAgreesWithTheGeneralReader) {
  const std::string a = std::string(40, 'a');
  const std::string b = std::string(40, 'b');
  const auto file = [](const std::string& hash, int size) {
    return R"({"hash": ")" + hash + R"(", "size": )" + std::to_string(size) + R"(, "executable": false})";
  };
  const std::string cases[] = {
      "{}",
      R"({"base": {"packs": {}, "files": {}}})",
      R"({"base": {"files": {"x/a": )" + file(a, 1) + R"(, "x/b": )" + file(b, 2) + "}}}",
      // The first fragment's entry counts for a path listed twice; within a fragment the last.
      R"({"one": {"files": {"p": )" + file(a, 1) + R"(}}, "two": {"files": {"p": )" + file(b, 2) + R"(, "q": )" +
          file(b, 3) + "}}}",
      R"({"one": {"files": {"p": )" + file(a, 1) + R"(, "q": )" + file(a, 5) + R"(, "p": )" + file(b, 2) + "}}}",
      R"({"one": {"files": {"p": )" + file(a, 1) + R"(, "p": )" + file(b, 2) + "}}}",
      R"({"one": {"files": {"b": )" + file(a, 1) + R"(, "a": )" + file(a, 5) + R"(, "c": )" + file(b, 2) +
          R"(, "b": )" + file(b, 3) + "}}}",
      R"({"one": {"files": {"b": )" + file(a, 1) + R"(, "a": )" + file(a, 5) + "}}}",
      // A repeated fragment replaces the earlier one in its place.
      R"({"one": {"files": {"p": )" + file(a, 1) + R"(}}, "two": {"files": {}}, "one": {"files": {"r": )" + file(b, 2) +
          "}}}",
      // Capitals, escapes, backslashes, arrays and unknown members.
      R"({"base": {"files": {"x\\y": )" + file(std::string(40, 'C'), 1) + R"(, "\u0061": [")" + b + R"(", 7], "z": )" +
          file(a, 2) + R"(}, "extra": [1, 2]}})",
      R"({"f": [{"a": [")" + a + R"(", 4]}]})",
      R"({"base": {"packs": {")" + b + R"(": {"hashes": [")" + a + R"("], "size": 3}}, "files": {"a": )" + file(a, 1) +
          "}}}",
      // Errors: each must read as the general reader's.
      R"({"base": {"packs": {}}})",
      R"({"base": {"files": {"../up": )" + file(a, 1) + "}}}",
      R"({"base": {"files": {".hashes.json": )" + file(a, 1) + "}}}",
      R"({"base": {"files": {"a": )" + file("xyz", 1) + "}}}",
      R"({"base": {"files": {"a": )" + file(a, 1) + R"(}, "files": {}}})",
      R"({"base": {"packs": {"nothash": {"hashes": [], "size": 1}}, "files": {}}})",
      R"({"base": {"files": {"a": )" + file(a, 1) + "}}} trailing",
      R"({"base": {"files": {"a": )" + file(a, 1),
      "[]",
  };
  for (const std::string& text : cases) {
    const auto general = parse_hash_file(text);
    const auto listed = list_hash_file(text);
    ASSERT_EQ(bool(general), bool(listed)) << text;
    if (!general) {
      EXPECT_EQ(listed.error().text(), general.error().text()) << text;
      continue;
    }
    EXPECT_EQ(listed->files, flatten_hash_file(*general)) << text;
  }
}

TEST(Verifier, RunErrors) {
  test::Sandbox sandbox;
  const fs::path dir = sandbox.root() / "game";
  fs::create_directories(dir);
  VerifierRun v;
  struct Case {
    const char* hash_file;  // nullptr: none
    const char* error_start;
    const char* code;
  };
  const Case cases[] = {
      {nullptr, "No hashes.json found at install path", "VERIFY_NO_HASH_FILE"},
      {R"({"base": {"packs": {}}})", "Failed to parse hashes.json: ", "VERIFY_BAD_HASH_FILE"},
      {R"({"base": {"files": {"../outside": {"hash": "da39a3ee5e6b4b0d3255bfef95601890afd80709", "size": 0}}}})",
       "Failed to parse hashes.json: ", "VERIFY_BAD_HASH_FILE"},
      {"[]", "Failed to parse hashes.json: ", "VERIFY_BAD_HASH_FILE"},
  };
  for (const auto& c : cases) {
    fs::remove(dir / ".hashes.json");
    if (c.hash_file) test::write_file(dir / ".hashes.json", c.hash_file);
    for (const VerifyMode mode : {VerifyMode::Quick, VerifyMode::Deep}) {
      auto r = v.run(dir, mode);
      ASSERT_FALSE(r) << c.error_start;
      EXPECT_EQ(r.error().display().rfind(c.error_start, 0), 0u) << r.error().display();
      EXPECT_EQ(r.error().code().name, c.code) << r.error().display();
    }
  }
  auto r = v.run(sandbox.root() / "nowhere", VerifyMode::Quick);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Game not installed at path: " + (sandbox.root() / "nowhere").string());
  EXPECT_EQ(r.error().code().name, "VERIFY_NOT_INSTALLED");

  // A listed file that cannot be looked at (a link loop here) is not "missing": a repair would
  // overwrite whatever stands there. The run fails and names it.
  make_install(dir, {{"base", {{"loop", "x", std::nullopt}}}});
  fs::create_symlink("loop", dir / "loop");
  for (const VerifyMode mode : {VerifyMode::Quick, VerifyMode::Deep}) {
    r = v.run(dir, mode);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display().rfind("IO error: loop: Too many levels of symbolic links", 0), 0u)
        << r.error().display();
  }
  EXPECT_TRUE(v.events().empty());  // no final event for a failed run
  EXPECT_EQ(v.registry().find("vizoz"), nullptr);
}

TEST(Verifier, EmptyListSucceedsWithOneFinalEvent) {
  test::Sandbox sandbox;
  const fs::path dir = sandbox.root() / "game";
  make_install(dir, {{"base", {}}});
  VerifierRun v;
  auto r = v.run(dir, VerifyMode::Deep);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success);
  EXPECT_EQ(r->total_files, 0u);
  const auto events = v.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(json::to_compact(events[0].progress),
            R"({"mode":"deep","progress":100.0,"filesVerified":0,"totalFiles":0,"bytesVerified":0,)"
            R"("totalBytes":0,"eta":0,"currentFile":null,"issuesFound":0})");
}

TEST(Verifier, DeepEventsAreSpacedByTimeOrVolumeAndEndAtOneHundred) {
  test::Sandbox sandbox;
  const fs::path dir = sandbox.root() / "game";
  const std::string big(23u << 20, 'b');
  std::vector<Listed> files = {{"big.bin", big, big}};
  for (int i = 0; i < 50; ++i) files.push_back({"small/" + std::to_string(i), "s", "s"});
  make_install(dir, {{"base", files}});
  VerifierRun v;
  auto r = v.run(dir, VerifyMode::Deep);
  ASSERT_TRUE(r);
  const auto events = v.events();
  ASSERT_GE(events.size(), 5u);  // 23 MiB: at least one event per 5 MiB, then the final one
  // Within the big file an event needs 5 MiB or 200 ms since the one before; after a file, 100 ms
  // since the last event sent after a file (or 5 MiB since any event). The verifier spaces them by
  // its clock as read before each event: that reading falls after the event before was handed over
  // (`done`), and the next event is seen after its own reading (`at`), so the spacing is measured
  // between the two, which no delay on a busy machine can shorten.
  const auto read_after = [&](std::size_t i) { return i == 0 ? v.started() : events[i - 1].done; };
  std::optional<std::size_t> after_file;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    const auto& a = events[i - 1];
    const auto& b = events[i];
    EXPECT_LE(a.progress.bytes_verified, b.progress.bytes_verified);
    const bool by_volume = b.progress.bytes_verified - a.progress.bytes_verified >= 5242880;
    if (b.progress.bytes_verified < big.size()) {
      EXPECT_TRUE(by_volume || b.at - read_after(i - 1) >= std::chrono::milliseconds(200)) << i;
    } else {
      if (after_file) {
        EXPECT_TRUE(by_volume || b.at - read_after(*after_file) >= std::chrono::milliseconds(100)) << i;
      }
      after_file = i;
    }
  }
  const VerifyProgress& last = events.back().progress;
  EXPECT_EQ(last.progress, 100.0);
  EXPECT_EQ(last.files_verified, 51u);
  EXPECT_EQ(last.total_bytes, big.size() + 50);
  EXPECT_EQ(last.bytes_verified, last.total_bytes);
  EXPECT_EQ(last.current_file, std::nullopt);
  // Until the end, progress counts bytes: the first event came from inside the big file.
  EXPECT_EQ(events.front().progress.current_file, "big.bin");
  EXPECT_LT(events.front().progress.progress, 100.0);
}

TEST(Verifier, OneRunPerGameAndACancelAlwaysEndsItCancelled) {
  test::Sandbox sandbox;
  const fs::path dir = sandbox.root() / "game";
  const std::string big(12u << 20, 'c');
  make_install(dir, {{"base", {{"b.bin", "b", "b"}, {"a.bin", big, big}}}});
  VerifierRun v;
  std::optional<Expected<VerifyResult, VerifyError>> second;
  // At the first event (inside a.bin, the last file) a second run of the game is refused, and the
  // first is cancelled: it stops at its next read and ends cancelled, not with a.bin reported as
  // an issue.
  auto r = v.run(dir, VerifyMode::Deep, [&](const VerifyProgress& p) {
    if (second || p.current_file != "a.bin") return;
    Runtime rt(Runtime::Options{.workers = 1, .blocking_threads = 1});
    second = test::block_on(rt, start_verification(rt, v.registry(), {}, "vizoz", dir.string(), VerifyMode::Quick));
    const auto running = v.registry().find("vizoz");
    ASSERT_NE(running, nullptr);
    EXPECT_EQ(verify_progress_snapshot(*running).current_file, "a.bin");
    running->cancelled.store(true);
  });
  ASSERT_TRUE(second.has_value());
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error().display(), "Verification already in progress for vizoz");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Verification cancelled");
  EXPECT_EQ(v.registry().find("vizoz"), nullptr);         // the refused run did not take the entry away early
  EXPECT_NE(v.events().back().progress.progress, 100.0);  // no final event
}

TEST(Verifier, SnapshotCountsBytesInDeepModeAndFilesInQuickMode) {
  const auto start = std::chrono::steady_clock::now();
  ActiveVerification deep("vizoz", VerifyMode::Deep, start);
  deep.total_files = 4;
  deep.files_verified = 3;
  deep.total_bytes = 1000;
  deep.bytes_verified = 250;
  deep.current_file.try_set("a.bin");
  auto p = verify_progress_snapshot(deep, start + std::chrono::seconds(2));
  EXPECT_EQ(p.progress, 25.0);
  EXPECT_EQ(p.eta, 6u);
  EXPECT_EQ(p.current_file, "a.bin");
  EXPECT_EQ(verify_progress_snapshot(deep, start + std::chrono::milliseconds(400)).eta, 0u);

  ActiveVerification quick("vizoz", VerifyMode::Quick, start);
  quick.total_files = 4;
  quick.files_verified = 1;
  EXPECT_EQ(verify_progress_snapshot(quick, start).progress, 25.0);
  EXPECT_EQ(verify_progress_snapshot(ActiveVerification("vizoz", VerifyMode::Deep, start), start).progress, 0.0);
}

// ---- the commands ----

class VerifyCommands : public catalog::test_install::InstallFixture {
 protected:
  fs::path game() const { return games() / "Vizoz"; }
  std::string args(const std::string& extra = "") const {
    return R"({"gameUid":"vizoz","installPath":)" + test::quoted(game().string()) + extra + "}";
  }
  // A refusal as the page receives it: the code it acts on and words it by, and the text.
  static std::string refusal(const std::string& code, const std::string& text) {
    return nlohmann::json{{"code", code}, {"message", text}}.dump();
  }
};

TEST_F(VerifyCommands, ResultsErrorsAndTheArgumentReader) {
  const std::string good(100, 'g');
  make_install(game(), {{"base", {{"a.bin", good, good.substr(1)}}}});
  auto a = harness.call("verify_game_quick", args());
  ASSERT_TRUE(a.ok) << a.json;
  auto result = nlohmann::json::parse(a.json);
  EXPECT_EQ(result["mode"], "quick");
  EXPECT_EQ(result["issues"][0]["status"], "sizeMismatch");
  std::vector<std::string> keys;
  const auto ordered = nlohmann::ordered_json::parse(a.json);
  for (const auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, std::vector<std::string>({"gameUid", "mode", "success", "totalFiles", "passed", "failed", "missing",
                                            "hashMismatches", "issues", "durationMs"}));

  a = harness.call("verify_game", args(R"(,"mode":"deep")"));
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(nlohmann::json::parse(a.json)["issues"][0]["actualHash"], test::sha1_hex(good.substr(1)));

  a = harness.call("verify_game", args(R"(,"mode":"Quick")"));
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.json.find("Quick"), std::string::npos) << a.json;

  const std::string elsewhere = R"({"gameUid":"vizoz","installPath":)" + test::quoted(outside().string()) + "}";
  a = harness.call("verify_game_deep", elsewhere);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, refusal("VERIFY_PATH_REFUSED", "Path is outside allowed install roots."));

  fs::remove(game() / ".hashes.json");
  a = harness.call("verify_game_deep", args());
  EXPECT_EQ(a.json, refusal("VERIFY_NO_HASH_FILE", "No hashes.json found at install path"));
  fs::remove_all(game());
  a = harness.call("verify_game_quick", args());
  EXPECT_EQ(a.json, refusal("VERIFY_NOT_INSTALLED", "Game not installed at path: " + game().string()));

  // Nothing runs: the readers answer so.
  EXPECT_EQ(harness.call("cancel_verify", R"({"gameUid":"vizoz"})").json, "false");
  EXPECT_EQ(harness.call("get_verify_progress", R"({"gameUid":"vizoz"})").json, "null");
  EXPECT_EQ(harness.call("is_verifying", R"({"gameUid":"vizoz"})").json, "false");
}

TEST_F(VerifyCommands, ReadersSeeTheRunningVerificationAndCancelIt) {
  const std::string big(16u << 20, 'z');
  make_install(game(), {{"base", {{"big.bin", big, big}, {"b.bin", "b", "b"}}}});
  std::optional<shell::Answer> verifying, progress, cancel;
  harness.shell().observe_events([&](const tools::HeadlessShell::Event& e) {
    if (e.name != "verify-progress" || cancel) return;
    // On the verifying thread: the run waits here while the readers answer.
    verifying = harness.call("is_verifying", R"({"gameUid":"vizoz"})");
    progress = harness.call("get_verify_progress", R"({"gameUid":"vizoz"})");
    cancel = harness.call("cancel_verify", R"({"gameUid":"vizoz"})");
  });
  const auto a = harness.call("verify_game_deep", args());
  EXPECT_EQ(a.json, refusal("VERIFY_CANCELLED", "Verification cancelled"));
  ASSERT_TRUE(cancel.has_value());
  EXPECT_EQ(verifying->json, "true");
  const auto live = nlohmann::json::parse(progress->json);
  EXPECT_EQ(live["currentFile"], "big.bin");
  EXPECT_EQ(live["totalBytes"], big.size() + 1);
  EXPECT_GE(live["bytesVerified"].get<std::uint64_t>(), 5242880u);
  EXPECT_EQ(cancel->json, "true");
  EXPECT_EQ(harness.call("is_verifying", R"({"gameUid":"vizoz"})").json, "false");
  EXPECT_EQ(harness.call("get_verify_progress", R"({"gameUid":"vizoz"})").json, "null");

  // The event the UI got: members sorted, the game's uid beside them.
  const auto events = harness.shell().emitted();
  const auto first =
      std::find_if(events.begin(), events.end(), [](const auto& e) { return e.name == "verify-progress"; });
  ASSERT_NE(first, events.end());
  EXPECT_EQ(first->payload.rfind(R"({"gameUid":"vizoz","progress":{"bytesVerified":)", 0), 0u) << first->payload;
}

}  // namespace kestro::gamefiles::verify_test
