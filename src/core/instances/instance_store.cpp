/*
 * Keeps the running instances as one JSON file in the config directory: a save replaces the whole
 * list, and a load hands back the list it finds there. A save returns its failure to the caller,
 * while a load falls back to an empty list.
 */
#include "core/instances/instance_store.hpp"

#include "core/json/json.hpp"
#include "core/log/log.hpp"
#include "core/persist/atomic_file.hpp"
#include "core/persist/store_file.hpp"
#include "core/settings/app_dirs.hpp"

namespace kestro::instances {

namespace {

constexpr std::string_view kInstanceStoreTarget = "kestro_launcher_lib::services::launcher";
// A few hundred bytes per instance; far more games than a machine runs at once.
constexpr std::uint64_t kStoreMaxBytes = 4ull << 20;

}  // namespace

Expected<std::filesystem::path, persist::PersistError> running_instances_path() {
  auto dir = settings::config_dir();
  if (!dir) return unexpected(persist::PersistError::config_dir_not_found());
  return *dir / "running_instances.json";
}

Expected<void, persist::PersistError> save_running_instances(const std::vector<StoredInstance>& instances) {
  auto path = running_instances_path();
  if (!path) return unexpected(path.error());
  // The same limit bounds the write here and the read in load_running_instances: 4ull << 20 is
  // 4,194,304 bytes.
  if (auto written =
          persist::write_store_file(*path, json::to_pretty(RunningInstancesFile{1, instances}), kStoreMaxBytes);
      !written) {
    return unexpected(persist::PersistError(written.error()));
  }
  return {};
}

std::vector<StoredInstance> load_running_instances() {
  auto path = running_instances_path();
  // With no config directory the caller sees the same as with an empty store, and nothing is
  // logged.
  if (!path) return {};
  auto load = persist::load_store_file<RunningInstancesFile>(*path, kStoreMaxBytes, "unreadable");
  if (load.error) {
    KLOG_WARN(kInstanceStoreTarget, "Failed to load running instances from {}: {}", path->string(),
              load.error->display());
  }
  if (!load.record) return {};
  return std::move(load.record->instances);
}

}  // namespace kestro::instances
