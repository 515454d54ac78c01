/*
 * Keeps a small JSON list of refused releases in the configuration folder. Both public functions
 * read the file afresh on each call and hold nothing in memory between calls. Without a
 * configuration folder nothing is remembered and no release counts as refused.
 */
#include "core/updater/refused_releases.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>

#include "core/json/json.hpp"
#include "core/log/log.hpp"
#include "core/persist/atomic_file.hpp"
#include "core/persist/store_file.hpp"
#include "core/settings/app_dirs.hpp"
#include "core/util/digest.hpp"

namespace kestro::updater {

namespace {

constexpr std::string_view kRefusedTarget = "kestro_launcher_lib::commands::updater";
// 64 << 10 is 65,536 bytes (64 KiB), used for reading and writing alike.
constexpr std::uint64_t kStoreMaxBytes = 64u << 10;

std::optional<std::filesystem::path> store_path() {
  auto dir = settings::config_dir();
  if (!dir) return std::nullopt;
  return *dir / "refused_updates.json";
}

// A load error is only logged; the caller then continues with whatever record came back, or with
// an empty list.
RefusedReleases load(const std::filesystem::path& path) {
  auto load = persist::load_store_file<RefusedReleases>(path, kStoreMaxBytes, "unreadable");
  if (load.error) {
    KLOG_WARN(kRefusedTarget, "Failed to load refused updates from {}: {}", path.string(), load.error->display());
  }
  return load.record.value_or(RefusedReleases{});
}

bool same_release(const RefusedRelease& refused, const Release& release, const std::string& digest) {
  return refused.version == release.version && refused.signature_sha256 == digest;
}

}  // namespace

bool was_refused(const Release& release) {
  const auto path = store_path();
  if (!path) return false;
  const std::string digest = util::sha256_hex(release.signature);
  const auto refused = load(*path).releases;
  return std::any_of(refused.begin(), refused.end(), [&](const auto& r) { return same_release(r, release, digest); });
}

void remember_refused(const Release& release, std::string_view reason) {
  const auto path = store_path();
  if (!path) return;
  const std::string digest = util::sha256_hex(release.signature);
  RefusedReleases store = load(*path);
  auto& releases = store.releases;
  // An earlier entry for the same release is dropped first, so a repeated refusal appears once,
  // with its new reason and time, and moves to the newest end.
  std::erase_if(releases, [&](const auto& r) { return same_release(r, release, digest); });
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  releases.push_back({release.version, digest, std::string(reason), static_cast<std::uint64_t>(now.count())});
  if (releases.size() > kMostRefusedReleases) {
    // Entries are appended, so the oldest stand in front. With 21 entries and a limit of 20, end
    // minus 20 is index 1 and just the first entry goes.
    releases.erase(releases.begin(), releases.end() - static_cast<std::ptrdiff_t>(kMostRefusedReleases));
  }
  // Written with the cap its read uses: a record the read would refuse is not saved, and the
  // refusals remembered so far stay readable.
  if (auto written = persist::write_store_file(*path, json::to_pretty(store), kStoreMaxBytes, {.create_parent = true});
      !written) {
    KLOG_WARN(kRefusedTarget, "Failed to save refused updates to {}: {}", path->string(), written.error().text());
  }
}

}  // namespace kestro::updater
