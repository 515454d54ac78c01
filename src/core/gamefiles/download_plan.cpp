#include "core/gamefiles/download_plan.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "core/gamefiles/content_names.hpp"
#include "core/json/reader.hpp"

namespace kestro::gamefiles {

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

// Whether the local manifest lists `path` with `hash`. Releases keep a path in the fragment of
// the same name, so that fragment is asked first; the index of every local path by hash is built
// only when a path is not found there, and only once.
class LocalLookup {
 public:
  explicit LocalLookup(const GameManifest& local) : local_(local) {}

  bool installed(std::string_view fragment, std::string_view path, std::string_view hash) {
    if (const DodeFragment* same = local_.find(fragment)) {
      if (const DodeFile* file = same->files.find(path); file && file->hash == hash) return true;
    }
    if (!by_hash_) by_hash_ = index_local_paths(local_);
    const auto found = by_hash_->find(hash);
    return found != by_hash_->end() && found->second.contains(path);
  }

 private:
  const GameManifest& local_;
  std::optional<LocalIndex> by_hash_;
};

// The hashes of the remote files not installed under every path the remote manifest gives them.
std::unordered_set<std::string_view> needed_hashes(const GameManifest& remote, const GameManifest& local) {
  std::unordered_set<std::string_view> needed;
  LocalLookup lookup(local);
  for (const auto& [name, fragment] : remote) {
    for (const auto& [path, file] : fragment.files) {
      if (local.empty() || !lookup.installed(name, path, file.hash)) needed.insert(file.hash);
    }
  }
  return needed;
}

}  // namespace

FileIndex index_manifest_files(const GameManifest& manifest) {
  return index_manifest_files(manifest, [](std::string_view) { return true; });
}

FileIndex index_manifest_files(const GameManifest& manifest, const std::function<bool(std::string_view)>& wanted) {
  FileIndex index;
  for (const auto& [name, fragment] : manifest) {
    for (const auto& [path, file] : fragment.files) {
      if (!wanted(file.hash)) continue;
      auto [it, inserted] = index.try_emplace(std::string(file.hash.view()));
      DownloadItem& item = it->second;
      if (inserted) {
        item.hash = it->first;
        item.size = file.size;
        item.executable = file.executable;
      }
      item.paths.emplace_back(path);
      if (file.executable) item.executable = true;
    }
  }
  return index;
}

DownloadPlan compute_download_plan(GameManifest remote, const GameManifest& local) {
  DownloadPlan plan;
  // Only what is needed is copied out of the manifest: the files to fetch one by one and the
  // members of the packs taken, which the transfer places by their paths. An installed release
  // costs one lookup per file and no copy.
  std::unordered_set<std::string_view> needed = needed_hashes(remote, local);

  // Packs taken, by hash, in manifest order: a later pack sees what an earlier one took. One
  // taken under a file's hash replaces that file's item.
  std::vector<const std::pair<std::string, DodePack>*> taken;
  std::unordered_set<std::string_view> members;
  for (const auto& [name, fragment] : remote) {
    for (const auto& entry : fragment.packs) {
      const DodePack& pack = entry.second;
      if (pack.hashes.empty() || needed.empty()) continue;
      std::size_t wanted = 0;
      for (const std::string& member : pack.hashes) wanted += needed.contains(member) ? 1 : 0;
      if (static_cast<double>(wanted) / static_cast<double>(pack.hashes.size()) <= kPackShare) continue;
      for (const std::string& member : pack.hashes) {
        needed.erase(member);
        members.insert(member);
      }
      needed.erase(entry.first);
      taken.push_back(&entry);
    }
  }

  plan.file_index = index_manifest_files(
      remote, [&](std::string_view hash) { return needed.contains(hash) || members.contains(hash); });
  plan.items.reserve(needed.size() + taken.size());
  for (const auto& [hash, item] : plan.file_index) {
    if (needed.contains(hash)) plan.items.push_back(item);
  }
  // A pack taken twice (listed in two fragments) is fetched once, as its last listing says.
  FileIndex packs;
  for (const auto* entry : taken) {
    const auto& [pack_hash, pack] = *entry;
    DownloadItem item{pack_hash, pack.hashes, pack.size, true, false, true};
    for (const std::string& member : pack.hashes) {
      const auto it = plan.file_index.find(member);
      if (it != plan.file_index.end() && it->second.executable) {
        item.executable = true;
        break;
      }
    }
    packs.insert_or_assign(pack_hash, std::move(item));
  }
  for (auto& [hash, item] : packs) plan.items.push_back(std::move(item));
  for (const DownloadItem& item : plan.items) plan.total_bytes += item.size;
  plan.manifest = std::move(remote);
  return plan;
}

bool hash_file_is_release(const GameManifest& remote, std::string_view hash_file_text,
                          const std::function<void(std::size_t)>& read_up_to) try {
  // How much text is read between two calls of `read_up_to`.
  constexpr std::size_t kReadStep = 4u << 20;
  const char* const text_end = hash_file_text.data() + hash_file_text.size();
  std::size_t told = 0;
  // Keys without escapes are views into the text: they tell how far the reading got.
  const auto reached = [&](std::string_view key) {
    if (!std::less_equal<const char*>{}(hash_file_text.data(), key.data()) ||
        !std::less<const char*>{}(key.data(), text_end))
      return;
    const auto offset = static_cast<std::size_t>(key.data() - hash_file_text.data());
    if (offset < told + kReadStep) return;
    told = offset;
    read_up_to(offset);
  };

  json::Reader r(hash_file_text, json::Mode::Text);
  if (r.peek() != json::ValueKind::Object) return false;
  auto fragment = remote.begin();
  std::string scratch;
  std::string path;
  std::string_view name;
  json::Seq fragments;
  r.begin_object(fragments);
  while (r.next_key(fragments, name, scratch)) {
    if (fragment == remote.end() || name != fragment->first) return false;
    const FileMap& files = fragment->second.files;
    const auto same_files = [&](json::Reader& in) {
      auto entry = files.begin();
      json::Seq listed;
      std::string_view key;
      in.begin_object(listed);
      while (in.next_key(listed, key, scratch)) {
        reached(key);
        // The release's paths passed the reader's checks, so an equal path passes them too.
        path.assign(key);
        if (entry == files.end() || !normalize_manifest_path(path) || path != entry->first) return false;
        DodeFile file;
        json::Codec<DodeFile>::read(in, file);
        if (!file.hash.normalize() || !(file.hash == entry->second.hash)) return false;
        ++entry;
      }
      return entry == files.end();
    };
    bool files_seen = false;
    if (!read_plain_fragment(r, files_seen, same_files)) return false;
    if (!files_seen && !files.empty()) return false;
    ++fragment;
  }
  r.finish();
  return fragment == remote.end();
} catch (const json::Error&) {
  return false;
}

}  // namespace kestro::gamefiles
