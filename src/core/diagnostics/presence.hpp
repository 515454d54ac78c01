#pragma once

// The presence record: what a rich-presence display for the player would show (the game being
// played, since when, its texts and image keys) and whether the feature is on. It is state only:
// nothing sends it anywhere and no outside program is contacted, so the statuses "connecting" and
// "error" and `lastError` are never set. It lives in memory for the whole run and starts empty
// and enabled.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/json/codec.hpp"
#include "core/util/expected.hpp"

namespace kestro::diagnostics {

enum class DiscordStatus : std::uint8_t { Disconnected, Connecting, Connected, Error };
constexpr auto json_enum(const DiscordStatus*) {
  using E = DiscordStatus;
  return json::enumeration<E>("DiscordStatus", std::pair{"disconnected", E::Disconnected},
                              std::pair{"connecting", E::Connecting}, std::pair{"connected", E::Connected},
                              std::pair{"error", E::Error});
}

// The presence model's activity kinds, written as the one-character texts "0" to "5".
enum class DiscordActivityType : std::uint8_t { Playing, Streaming, Listening, Watching, Custom, Competing };
constexpr auto json_enum(const DiscordActivityType*) {
  using E = DiscordActivityType;
  return json::enumeration<E>("DiscordActivityType", std::pair{"0", E::Playing}, std::pair{"1", E::Streaming},
                              std::pair{"2", E::Listening}, std::pair{"3", E::Watching}, std::pair{"4", E::Custom},
                              std::pair{"5", E::Competing});
}

struct DiscordActivity {
  std::optional<std::string> state;
  std::optional<std::string> details;
  std::optional<std::uint64_t> start_timestamp;
  std::optional<std::uint64_t> end_timestamp;
  std::optional<std::string> large_image_key;
  std::optional<std::string> large_image_text;
  std::optional<std::string> small_image_key;
  std::optional<std::string> small_image_text;
  std::optional<std::string> party_id;
  std::optional<std::uint32_t> party_size;
  std::optional<std::uint32_t> party_max;
  DiscordActivityType activity_type = DiscordActivityType::Playing;
  bool operator==(const DiscordActivity&) const = default;
};
constexpr auto json_record(const DiscordActivity*) {
  using R = DiscordActivity;
  return json::record<R>(
      "DiscordActivity", json::field("state", &R::state), json::field("details", &R::details),
      json::field("startTimestamp", &R::start_timestamp), json::field("endTimestamp", &R::end_timestamp),
      json::field("largeImageKey", &R::large_image_key), json::field("largeImageText", &R::large_image_text),
      json::field("smallImageKey", &R::small_image_key), json::field("smallImageText", &R::small_image_text),
      json::field("partyId", &R::party_id), json::field("partySize", &R::party_size),
      json::field("partyMax", &R::party_max), json::field("activityType", &R::activity_type));
}

// What get_discord_state answers; absent members are left out.
struct DiscordPresence {
  DiscordStatus status = DiscordStatus::Disconnected;
  bool enabled = true;
  std::optional<DiscordActivity> current_activity;
  std::optional<std::string> last_error;
  std::optional<std::string> current_game_uid;
};
constexpr auto json_record(const DiscordPresence*) {
  using R = DiscordPresence;
  return json::record<R>("DiscordPresence", json::field("status", &R::status), json::field("enabled", &R::enabled),
                         json::field("currentActivity", &R::current_activity), json::field("lastError", &R::last_error),
                         json::field("currentGameUid", &R::current_game_uid));
}

// The image key a game's activity shows: its own for the three known games (exact uids), the
// launcher's for any other.
std::string_view large_image_key_for(std::string_view game_uid) noexcept;

// "m:ss" under an hour, "h:mm:ss" from an hour on (minutes and hours not padded).
std::string format_elapsed(std::uint64_t seconds);

inline constexpr std::string_view kPresenceDisabled = "Discord Rich Presence is disabled";
inline constexpr std::string_view kNoActivityToUpdate = "No active Discord activity to update";

// The shared record. Each operation holds the lock once, from its checks to its last write, so
// operations that run at the same time never interleave (a disable between the check and the
// write of an activity cannot leave an active record behind).
class DiscordState {
 public:
  static constexpr std::string_view kStateName = "DiscordState";
  // Whole Unix seconds, 0 before 1970.
  using Clock = std::function<std::uint64_t()>;

  DiscordState();
  explicit DiscordState(Clock clock) : clock_(std::move(clock)) {}

  DiscordPresence snapshot() const;
  // Records the game's start time on its first activity (later ones keep it), sets the activity
  // and the status connected. Fails with kPresenceDisabled when the feature is off.
  Expected<void, std::string> set_activity(const std::string& game_uid, const std::string& game_name,
                                           std::optional<std::string> custom_state);
  // Replaces the current activity's `state`; fails when disabled (first) or without an activity.
  Expected<void, std::string> update_state(std::string new_state);
  // Removes the activity; with a game uid also that game's start time. Status and switch stay.
  void clear_activity(const std::optional<std::string>& game_uid);
  // Switching off also drops the activity and sets the status disconnected; start times stay.
  void set_enabled(bool enabled);
  std::optional<std::uint64_t> start_time(const std::string& game_uid) const;
  // Seconds since the game's start time (0 when that lies ahead), none without one.
  std::optional<std::uint64_t> elapsed(const std::string& game_uid) const;

 private:
  Clock clock_;
  mutable std::shared_mutex mu_;
  DiscordPresence presence_;
  std::map<std::string, std::uint64_t> game_start_times_;
};

}  // namespace kestro::diagnostics
