#pragma once

// batch_launch_game: one game for several accounts in one call, with a bounded number of launches
// in flight and a fixed delay before each launch after the first. Progress goes to the UI as one
// batch-launch-progress event per finished account, after a first one without a result.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatch/rejection.hpp"
#include "core/json/codec.hpp"
#include "core/launch/commands/launch_services.hpp"
#include "core/launch/launcher_state.hpp"
#include "core/runtime/task.hpp"
#include "core/util/expected.hpp"

namespace kestro::launch {

inline constexpr std::string_view kBatchLaunchTarget = "kestro_launcher_lib::commands::launch";

struct BatchLaunchConfig {
  std::uint64_t max_concurrent = 1;
  std::uint64_t stagger_delay_ms = 1000;
  bool operator==(const BatchLaunchConfig&) const = default;
};
constexpr auto json_record(const BatchLaunchConfig*) {
  using R = BatchLaunchConfig;
  return json::record<R>("BatchLaunchConfig", json::field("maxConcurrent", &R::max_concurrent).defaulted(),
                         json::field("staggerDelayMs", &R::stagger_delay_ms).defaulted());
}

// The limits a batch runs with: at most 50 (at least 1) in flight; with two accounts or more a
// delay of at least 500 ms between starts; never more than 10 s.
struct BatchLimits {
  std::uint64_t max_concurrent = 1;
  std::uint64_t stagger_delay_ms = 1000;
  bool operator==(const BatchLimits&) const = default;
};
BatchLimits effective_batch_limits(const std::optional<BatchLaunchConfig>& config, std::size_t accounts);

struct BatchAccountResult {
  std::string account_id;
  bool success = false;
  std::optional<launch::RunningInstance> instance;
  std::optional<std::string> error;
  bool operator==(const BatchAccountResult&) const = default;
};
constexpr auto json_record(const BatchAccountResult*) {
  using R = BatchAccountResult;
  return json::record<R>("BatchAccountResult", json::field("accountId", &R::account_id),
                         json::field("success", &R::success), json::field("instance", &R::instance),
                         json::field("error", &R::error));
}

struct BatchLaunchResult {
  std::string game_uid;
  std::uint64_t total = 0;
  std::uint64_t succeeded = 0;
  std::uint64_t failed = 0;
  std::vector<BatchAccountResult> results;  // in the order the launches finished
  bool operator==(const BatchLaunchResult&) const = default;
};
constexpr auto json_record(const BatchLaunchResult*) {
  using R = BatchLaunchResult;
  return json::record<R>("BatchLaunchResult", json::field("gameUid", &R::game_uid), json::field("total", &R::total),
                         json::field("succeeded", &R::succeeded), json::field("failed", &R::failed),
                         json::field("results", &R::results));
}

struct BatchLaunchProgress {
  std::string game_uid;
  std::uint64_t total = 0;
  std::uint64_t completed = 0;
  std::uint64_t succeeded = 0;
  std::uint64_t failed = 0;
  std::optional<BatchAccountResult> result;  // left out of the first event
  bool operator==(const BatchLaunchProgress&) const = default;
};
constexpr auto json_record(const BatchLaunchProgress*) {
  using R = BatchLaunchProgress;
  return json::record<R>("BatchLaunchProgress", json::field("gameUid", &R::game_uid), json::field("total", &R::total),
                         json::field("completed", &R::completed), json::field("succeeded", &R::succeeded),
                         json::field("failed", &R::failed), json::field("result", &R::result));
}

// A refusal before anything starts carries a code beside its text, so that the page words it in the
// player's language: NO_ACCOUNTS_PROVIDED, GAME_NOT_FOUND, the launch issue's code (and variant) of
// a game-level check, NO_LAUNCHABLE_ACCOUNT. A failed account is a failed result, and the batch
// still succeeds. An account id requested twice is launched once.
Task<Expected<BatchLaunchResult, dispatch::Rejection>> batch_launch_game(LaunchServices& services, std::string game_uid,
                                                                         std::vector<std::string> account_ids,
                                                                         std::optional<BatchLaunchConfig> config);

}  // namespace kestro::launch
