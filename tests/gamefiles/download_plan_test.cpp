#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include <fmt/format.h>

#include "core/gamefiles/download_plan.hpp"

namespace kestro::gamefiles {
namespace {

// Hash number n as 40 hex digits.
std::string h(int n) { return fmt::format("{:040x}", n); }

// path -> hash number, all in fragment "f"; packs: pack number -> member numbers.
GameManifest build(const std::map<std::string, int>& files, const std::map<int, std::vector<int>>& packs = {},
                   const std::vector<std::string>& executables = {}) {
  DodeFragment fragment;
  for (const auto& [path, n] : files) {
    const bool exec = std::find(executables.begin(), executables.end(), path) != executables.end();
    fragment.files.insert_or_assign(path, DodeFile{h(n), static_cast<std::uint64_t>(n) * 10, exec});
  }
  for (const auto& [p, members] : packs) {
    DodePack pack{{}, static_cast<std::uint64_t>(p) * 1000};
    for (int m : members) pack.hashes.push_back(h(m));
    fragment.packs.insert_or_assign(h(p), pack);
  }
  GameManifest m;
  m.insert_or_assign("f", std::move(fragment));
  return m;
}

// "f<n>" for a file item, "p<n>" for a pack item, sorted.
std::vector<std::string> names(const DownloadPlan& plan) {
  std::vector<std::string> out;
  for (const auto& item : plan.items) {
    EXPECT_TRUE(item.needed);
    const int n = std::stoi(item.hash, nullptr, 16);
    out.push_back((item.is_pack ? "p" : "f") + std::to_string(n));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The whole index of `remote` cut down to what the plan fetches: its file items and the members of
// its packs. Nothing else is copied out of the manifest.
FileIndex fetched_part_of_index(const GameManifest& remote, const DownloadPlan& plan) {
  std::set<std::string> kept;
  for (const auto& item : plan.items) {
    if (item.is_pack) {
      kept.insert(item.paths.begin(), item.paths.end());
    } else {
      kept.insert(item.hash);
    }
  }
  FileIndex index = index_manifest_files(remote);
  std::erase_if(index, [&](const auto& entry) { return !kept.contains(entry.first); });
  return index;
}

TEST(DownloadPlanning, Table) {
  const std::map<std::string, int> five = {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}};
  const std::map<int, std::vector<int>> pack_of_five = {{100, {1, 2, 3, 4, 5}}};
  struct Case {
    const char* what;
    GameManifest remote;
    GameManifest local;
    std::vector<std::string> items;
    std::uint64_t total;
  };
  const Case cases[] = {
      {"nothing installed: everything, packs whole", build(five, pack_of_five), {}, {"p100"}, 100000},
      {"nothing installed, no packs", build({{"a", 1}, {"b", 2}}), {}, {"f1", "f2"}, 30},
      {"same as installed: nothing", build(five, pack_of_five), build(five, pack_of_five), {}, 0},
      {"moved file fetched again", build({{"new/a", 1}}), build({{"a", 1}}), {"f1"}, 10},
      {"hash under more local paths: not needed", build({{"a", 1}}), build({{"a", 1}, {"copy", 1}}), {}, 0},
      {"one remote path missing locally: needed for all",
       build({{"a", 1}, {"copy", 1}}),
       build({{"a", 1}}),
       {"f1"},
       10},
      {"changed content", build({{"a", 2}}), build({{"a", 1}}), {"f2"}, 20},
      {"2 of 5 needed (exactly 40 %): files one by one",
       build(five, pack_of_five),
       build({{"a", 1}, {"b", 2}, {"c", 3}}),
       {"f4", "f5"},
       90},
      {"3 of 5 needed: the pack whole", build(five, pack_of_five), build({{"a", 1}, {"b", 2}}), {"p100"}, 100000},
      {"empty pack never taken", build({{"a", 1}}, {{100, {}}}), {}, {"f1"}, 10},
      {"pack of unlisted members never taken", build({{"a", 1}}, {{100, {7, 8}}}), {}, {"f1"}, 10},
      {"repeats count: 2 of 3 positions",
       build({{"a", 1}, {"b", 2}}, {{100, {1, 1, 2}}}),
       build({{"b", 2}}),
       {"p100"},
       100000},
      {"a second pack sees what the first took",
       build(five, {{100, {1, 2, 3}}, {200, {1, 2, 3}}}),
       {},
       {"f4", "f5", "p100"},
       100090},
      {"files only local are not in the plan", build({{"a", 1}}), build({{"a", 1}, {"old", 9}}), {}, 0},
  };
  for (const auto& c : cases) {
    const DownloadPlan plan = compute_download_plan(c.remote, c.local);
    EXPECT_EQ(names(plan), c.items) << c.what;
    EXPECT_EQ(plan.total_bytes, c.total) << c.what;
    EXPECT_EQ(plan.manifest, c.remote) << c.what;
    EXPECT_EQ(plan.file_index, fetched_part_of_index(c.remote, plan)) << c.what;
  }
}

// Fragments by name, each from `build`'s file list.
GameManifest fragments(const std::map<std::string, std::map<std::string, int>>& by_name) {
  GameManifest m;
  for (const auto& [name, files] : by_name) m.insert_or_assign(name, std::move(*build(files).find("f")));
  return m;
}

// A path is installed when the hash file lists it with its hash in any fragment, not only in the
// fragment of the same name.
TEST(DownloadPlanning, LooksForAPathInEveryLocalFragment) {
  struct Case {
    const char* what;
    GameManifest remote;
    GameManifest local;
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {"moved to another fragment", fragments({{"base", {{"a", 1}}}}), fragments({{"old", {{"a", 1}}}}), {}},
      {"same fragment holds other content, another the right one",
       fragments({{"base", {{"a", 2}}}}),
       fragments({{"base", {{"a", 1}}}, {"extra", {{"a", 2}}}}),
       {}},
      {"no fragment holds it",
       fragments({{"base", {{"a", 2}}}}),
       fragments({{"base", {{"a", 1}}}, {"x", {{"b", 2}}}}),
       {"f2"}},
      {"listed in two remote fragments, installed in one",
       fragments({{"base", {{"a", 1}}}, {"more", {{"b", 1}}}}),
       fragments({{"base", {{"a", 1}}}}),
       {"f1"}},
  };
  for (const auto& c : cases) {
    const DownloadPlan plan = compute_download_plan(c.remote, c.local);
    EXPECT_EQ(names(plan), c.items) << c.what;
    EXPECT_EQ(plan.file_index, fetched_part_of_index(c.remote, plan)) << c.what;
  }
}

TEST(DownloadPlanning, IndexGathersEveryPathOfAHash) {
  GameManifest m = build({{"a", 1}, {"b", 1}, {"c", 2}}, {}, {"b"});
  DodeFragment second;
  second.files.insert_or_assign("d", DodeFile{h(1), 999, false});
  m.insert_or_assign("g", second);
  const FileIndex index = index_manifest_files(m);
  ASSERT_EQ(index.size(), 2u);
  const DownloadItem& one = index.at(h(1));
  std::vector<std::string> paths = one.paths;
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "b", "d"}));
  EXPECT_EQ(one.size, 10u);  // the first entry met
  EXPECT_TRUE(one.executable);
  EXPECT_FALSE(one.is_pack);
  EXPECT_FALSE(index.at(h(2)).executable);

  // A pack item carries its member hashes and is executable when a member is.
  const DownloadPlan plan = compute_download_plan(build({{"a", 1}, {"b", 2}}, {{100, {1, 2}}}, {"b"}), {});
  ASSERT_EQ(plan.items.size(), 1u);
  EXPECT_EQ(plan.items[0], (DownloadItem{h(100), {h(1), h(2)}, 100000, true, true, true}));
}

// The hash file of the fetched release is told apart without a second manifest; any other text is
// left to the comparison of the two manifests. Where the answer is yes, that comparison has
// nothing to fetch either.
TEST(DownloadPlan, TheReleasesOwnHashFileIsToldWithoutReadingItIntoAManifest) {
  GameManifest remote = build({{"a/x", 1}, {"a/y", 2}}, {{9, {1}}});
  remote.insert_or_assign("g", *build({{"z", 3}}).find("f"));
  const std::string stored = serialize_hash_file(remote);
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = stored;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::string a_x = R"("a/x": {)";
  const std::string cases_yes[] = {
      stored,
      replaced(h(1), fmt::format("{:040X}", 1)),  // capitals are the same hash
      replaced(a_x, R"("a\\x": {)"),              // so is a backslash
      replaced(R"("executable": false)", R"("executable": false, "note": 1)"),
  };
  const std::string cases_no[] = {
      replaced(h(2), h(4)),                                     // another hash
      replaced(R"("a/y")", R"("a/w")"),                         // another path
      replaced(R"("g": {)", R"("h": {)"),                       // another fragment
      replaced(R"("packs": {)", R"("files": {}, "packs": {)"),  // "files" twice
      replaced(h(9), "nothash"),                                // a pack the reader refuses
      stored + " x",                                            // not JSON to its end
      "{}",
      R"({"f": [{}, {}]})",
  };
  for (const std::string& text : cases_yes) {
    std::size_t last = 0;
    EXPECT_TRUE(hash_file_is_release(remote, text, [&](std::size_t at) { last = at; })) << text;
    EXPECT_LE(last, text.size());
    const auto local = parse_game_manifest(text);
    ASSERT_TRUE(local) << local.error().text();
    EXPECT_TRUE(compute_download_plan(remote, *local).items.empty()) << text;
  }
  for (const std::string& text : cases_no) {
    EXPECT_FALSE(hash_file_is_release(remote, text, [](std::size_t) {})) << text;
  }
  // A file of the release missing from the hash file, or one more listed there.
  GameManifest fewer = remote;
  fewer.find("f")->files.erase("a/y");
  EXPECT_FALSE(hash_file_is_release(remote, serialize_hash_file(fewer), [](std::size_t) {}));
  EXPECT_FALSE(hash_file_is_release(fewer, stored, [](std::size_t) {}));
}

}  // namespace
}  // namespace kestro::gamefiles
