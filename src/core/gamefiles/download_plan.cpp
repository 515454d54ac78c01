#include "core/gamefiles/download_plan.hpp"

#include <algorithm>
#include <string_view>

namespace kestro::files {

namespace {

// A pack is fetched whole above this share of needed members.
constexpr double kPackShare = 0.4;

// Content hash -> every local path of it, as views into the local manifest. Most contents have
// one path, kept beside the list so that it needs no list of its own.
struct LocalPaths {
  std::string_view first;
  std::vector<std::string_view> more;
  bool contains(std::string_view path) const {
    return first == path || std::find(more.begin(), more.end(), path) != more.end();
  }
};
using LocalIndex = std::unordered_map<std::string_view, LocalPaths>;

LocalIndex index_local_paths(const GameManifest& local) {
  LocalIndex out;
  std::size_t count = 0;
  for (const auto& [name, fragment] : local) count += fragment.files.size();
  out.reserve(count);
  for (const auto& [name, fragment] : local) {
    for (const auto& [path, file] : fragment.files) {
      auto [it, inserted] = out.try_emplace(file.hash);
      if (inserted) {
        it->second.first = path;
      } else {
        it->second.more.push_back(path);
      }
    }
  }
  return out;
}

bool installed_everywhere(const DownloadItem& item, const LocalPaths& local_paths) {
  return std::all_of(item.paths.begin(), item.paths.end(),
                     [&](const std::string& p) { return local_paths.contains(p); });
}

}  // namespace

FileIndex index_manifest_files(const GameManifest& manifest) {
  FileIndex index;
  std::size_t count = 0;
  for (const auto& [name, fragment] : manifest) count += fragment.files.size();
  index.reserve(count);
  for (const auto& [name, fragment] : manifest) {
    for (const auto& [path, file] : fragment.files) {
      auto [it, inserted] = index.try_emplace(file.hash);
      DownloadItem& item = it->second;
      if (inserted) {
        item.hash = file.hash;
        item.size = file.size;
        item.executable = file.executable;
      }
      item.paths.push_back(path);
      if (file.executable) item.executable = true;
    }
  }
  return index;
}

DownloadPlan compute_download_plan(GameManifest remote, const GameManifest& local) {
  DownloadPlan plan;
  plan.file_index = index_manifest_files(remote);

  // The items' own flags serve as the planner's working flags; they are all set again before the
  // index is handed on.
  const LocalIndex local_paths = index_local_paths(local);
  if (!local_paths.empty()) {
    for (auto& [hash, item] : plan.file_index) {
      const auto found = local_paths.find(hash);
      item.needed = found == local_paths.end() || !installed_everywhere(item, found->second);
    }
  }

  // Packs taken, by hash; one taken under a file's hash replaces that file's item.
  FileIndex packs;
  for (const auto& [name, fragment] : remote) {
    for (const auto& [pack_hash, pack] : fragment.packs) {
      if (pack.hashes.empty()) continue;
      std::size_t wanted = 0;
      for (const std::string& member : pack.hashes) {
        const auto it = plan.file_index.find(member);
        if (it != plan.file_index.end() && it->second.needed) ++wanted;
      }
      if (static_cast<double>(wanted) / static_cast<double>(pack.hashes.size()) <= kPackShare) continue;
      DownloadItem item{pack_hash, pack.hashes, pack.size, true, false, true};
      for (const std::string& member : pack.hashes) {
        const auto it = plan.file_index.find(member);
        if (it != plan.file_index.end() && it->second.executable) {
          item.executable = true;
          break;
        }
      }
      for (const std::string& member : pack.hashes) {
        if (const auto it = plan.file_index.find(member); it != plan.file_index.end()) it->second.needed = false;
      }
      if (const auto it = plan.file_index.find(pack_hash); it != plan.file_index.end()) it->second.needed = false;
      packs.insert_or_assign(pack_hash, std::move(item));
    }
  }

  for (auto& [hash, item] : plan.file_index) {
    if (item.needed) {
      plan.items.push_back(item);
    } else {
      item.needed = true;
    }
  }
  for (auto& [hash, item] : packs) plan.items.push_back(std::move(item));
  for (const DownloadItem& item : plan.items) plan.total_bytes += item.size;
  plan.manifest = std::move(remote);
  return plan;
}

}  // namespace kestro::files
