/*
 * Keeps one in-memory presence record and a separate map of game start times, both guarded by the
 * same mutex: readers share it, writers hold it alone. Setting an activity fills the record and
 * notes the start time, which outlives the activity unless it is cleared by game uid. Elapsed time
 * is worked out from that map and the injected clock, not from the record.
 */
#include "core/diagnostics/presence.hpp"

#include <fmt/format.h>

#include "core/util/time.hpp"

namespace kestro::diagnostics {

std::string_view large_image_key_for(std::string_view game_uid) noexcept {
  if (game_uid == "vizoz") return "vizoz";
  if (game_uid == "river") return "river";
  if (game_uid == "vizoz-retro") return "vizoz_retro";
  return "kestro_launcher";
}

std::string format_elapsed(std::uint64_t seconds) {
  const std::uint64_t s = seconds % 60;
  // 75 seconds give "1:15"; 3725 give "1:02:05", from 3725 / 3600 = 1, then 125 / 60 = 2, with 5
  // left over.
  if (seconds < 3600) return fmt::format("{}:{:02}", seconds / 60, s);
  return fmt::format("{}:{:02}:{:02}", seconds / 3600, (seconds % 3600) / 60, s);
}

DiscordState::DiscordState() : clock_([] { return util::unix_now_secs_u64(); }) {}

DiscordPresence DiscordState::snapshot() const {
  std::shared_lock hold(mu_);
  return presence_;
}

Expected<void, std::string> DiscordState::set_activity(const std::string& game_uid, const std::string& game_name,
                                                       std::optional<std::string> custom_state) {
  // Read before locking, so the supplied clock function never runs while the mutex is held.
  const std::uint64_t now = clock_();
  std::unique_lock hold(mu_);
  if (!presence_.enabled) return unexpected(std::string(kPresenceDisabled));
  // try_emplace leaves an existing entry alone: activities set at 100 and 160 both start at 100,
  // until clear_activity is given this uid.
  const std::uint64_t started = game_start_times_.try_emplace(game_uid, now).first->second;
  // Built from scratch, so a call without a custom state also drops the text an earlier
  // update_state left.
  DiscordActivity activity;
  activity.state = std::move(custom_state);
  activity.details = fmt::format("Playing {}", game_name);
  activity.start_timestamp = started;
  activity.large_image_key = std::string(large_image_key_for(game_uid));
  activity.large_image_text = game_name;
  activity.small_image_key = "kestro_launcher";
  activity.small_image_text = "Kestro Launcher";
  presence_.current_activity = std::move(activity);
  presence_.current_game_uid = game_uid;
  presence_.status = DiscordStatus::Connected;
  return {};
}

Expected<void, std::string> DiscordState::update_state(std::string new_state) {
  std::unique_lock hold(mu_);
  if (!presence_.enabled) return unexpected(std::string(kPresenceDisabled));
  if (!presence_.current_activity) return unexpected(std::string(kNoActivityToUpdate));
  presence_.current_activity->state = std::move(new_state);
  return {};
}

void DiscordState::clear_activity(const std::optional<std::string>& game_uid) {
  std::unique_lock hold(mu_);
  // The uid only selects the start time to forget; the activity goes whichever game it shows.
  if (game_uid) game_start_times_.erase(*game_uid);
  presence_.current_activity.reset();
  presence_.current_game_uid.reset();
}

void DiscordState::set_enabled(bool enabled) {
  std::unique_lock hold(mu_);
  presence_.enabled = enabled;
  // Switching on restores nothing: the status stays disconnected until the next set_activity.
  if (!enabled) {
    presence_.status = DiscordStatus::Disconnected;
    presence_.current_activity.reset();
    presence_.current_game_uid.reset();
  }
}

std::optional<std::uint64_t> DiscordState::start_time(const std::string& game_uid) const {
  std::shared_lock hold(mu_);
  const auto it = game_start_times_.find(game_uid);
  if (it == game_start_times_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint64_t> DiscordState::elapsed(const std::string& game_uid) const {
  const auto started = start_time(game_uid);
  const std::uint64_t now = clock_();
  if (!started) return std::nullopt;
  // The clock may have been set back since the start; the comparison keeps the unsigned
  // subtraction from wrapping.
  return now > *started ? now - *started : 0;
}

}  // namespace kestro::diagnostics
