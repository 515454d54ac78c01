#pragma once

// The running instances as a small store beside the other stores ("running_instances.json"), so
// that games still running when the launcher ends, however it ends, are taken back at its next
// start. Each process is named by its pid and the time it started, which together never name a
// later process that was handed the same pid. Each also carries when it was last seen running
// (rewritten every few minutes while games run), so that a game that ended while the launcher
// was not running still leaves its play session, ending then.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json/codec.hpp"
#include "core/persist/persist_error.hpp"
#include "core/util/expected.hpp"

namespace kestro::instances {

struct StoredInstance {
  std::string instance_id;
  std::string game_uid;
  std::string account_id;
  std::uint32_t pid = 0;
  std::uint64_t process_start_time = 0;  // clock ticks after boot, from /proc
  std::uint64_t started_at = 0;          // Unix seconds
  std::uint16_t thrift_port = 0;
  std::uint64_t last_seen_at = 0;  // Unix seconds; 0: not known (a store of an older launcher)
  bool operator==(const StoredInstance&) const = default;
};
constexpr auto json_record(const StoredInstance*) {
  using R = StoredInstance;
  return json::record<R>(
      "StoredInstance", json::field("instanceId", &R::instance_id), json::field("gameUid", &R::game_uid),
      json::field("accountId", &R::account_id), json::field("pid", &R::pid),
      json::field("processStartTime", &R::process_start_time), json::field("startedAt", &R::started_at),
      json::field("thriftPort", &R::thrift_port).defaulted(), json::field("lastSeenAt", &R::last_seen_at).defaulted());
}

struct RunningInstancesFile {
  std::uint32_t version = 1;
  std::vector<StoredInstance> instances;
};
constexpr auto json_record(const RunningInstancesFile*) {
  using R = RunningInstancesFile;
  return json::record<R>("RunningInstancesFile", json::field("version", &R::version).defaulted(),
                         json::field("instances", &R::instances));
}

Expected<std::filesystem::path, persist::PersistError> running_instances_path();

// Replaces the store with `instances` (written whole, never torn).
Expected<void, persist::PersistError> save_running_instances(const std::vector<StoredInstance>& instances);

// The stored instances; none when there is no store. A store that cannot be read is logged and
// put aside.
std::vector<StoredInstance> load_running_instances();

}  // namespace kestro::instances
