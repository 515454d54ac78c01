#pragma once

// What one download fetches: the release manifest against the hash file of the last successful
// download, file by file, with a pack fetched whole when enough of its files are needed. A pure
// computation in memory, linear in the number of file entries.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/gamefiles/manifest.hpp"

namespace kestro::gamefiles {

// One thing to fetch by its hash: a file's content, placed at every path that holds it, or a
// pack, whose `paths` are the hashes of its members.
struct DownloadItem {
  std::string hash;
  std::vector<std::string> paths;
  std::uint64_t size = 0;  // a file: the size of the first entry met with its hash; a pack: its own
  bool is_pack = false;
  bool executable = false;  // any file with this hash (for a pack: any member) is marked so
  bool needed = true;
  bool operator==(const DownloadItem&) const = default;
};

// Content hash -> the file item of every path with that content, over all fragments.
using FileIndex = std::unordered_map<std::string, DownloadItem>;

struct DownloadPlan {
  std::vector<DownloadItem> items;
  // The remote manifest's index of what the plan fetches: the items' files and the members of
  // the packs taken, for placing them.
  FileIndex file_index;
  // The whole remote manifest, stored as the hash file once the transfer succeeded.
  GameManifest manifest;
  std::uint64_t total_bytes = 0;  // the items' sizes, wrapping
};

FileIndex index_manifest_files(const GameManifest& manifest);
// The same, for the contents `wanted` keeps only.
FileIndex index_manifest_files(const GameManifest& manifest, const std::function<bool(std::string_view)>& wanted);

// A file is needed unless the local manifest lists its hash under every path the remote one
// does; a pack with a non-empty member list is taken when more than 40 % of its listed members
// (repeats counted) are still needed, and its members are then no longer fetched one by one.
// Packs are looked at in manifest order, so a later pack sees what an earlier one took. The
// local manifest is empty when there is none or everything is to be fetched again.
DownloadPlan compute_download_plan(GameManifest remote, const GameManifest& local);

// Whether `hash_file_text` is `remote` itself as the launcher stores it: the same fragments, paths
// and hashes in the same order, and a text the manifest reader takes. Every file is then installed
// and compute_download_plan(remote, local) has no item. False for anything else; the caller then
// compares the two as manifests. Read once from start to end without a copy; `read_up_to` hears
// how far the reading got, now and then.
bool hash_file_is_release(const GameManifest& remote, std::string_view hash_file_text,
                          const std::function<void(std::size_t)>& read_up_to);

}  // namespace kestro::gamefiles
