#include "core/playtime/play_session.hpp"

#include <algorithm>

#include "core/json/json.hpp"
#include "core/log/log.hpp"
#include "core/settings/app_dirs.hpp"
#include "core/util/debug_text.hpp"
#include "core/util/env.hpp"
#include "core/util/uuid.hpp"

namespace kestro::playtime {

using activity::ListFileLoad;
using activity::ListSaves;
using activity::read_list_file;
using activity::StorePath;

namespace {

// 1000 sessions take about 200 KB.
constexpr std::uint64_t kPlaySessionsFileMaxBytes = 64ull << 20;
constexpr std::string_view kPlaySessionsAsideTag = "corrupt";

using PlaySessionSaves = ListSaves<PlaySession>;

std::string play_sessions_file_text(const std::vector<PlaySession>& sessions) {
  return json::to_pretty(PlaySessionsFile{1, sessions});
}

ListFileLoad<PlaySessionsFile> read_play_sessions_file() {
  return read_list_file<PlaySessionsFile>(&play_sessions_path, kPlaySessionsFileMaxBytes, kPlaySessionsAsideTag);
}

}  // namespace

StorePath play_sessions_path() {
  auto dir = settings::config_dir();
  if (!dir) return unexpected(persist::PersistError::config_dir_not_found());
  return *dir / "play_sessions.json";
}

PlaySession new_play_session(std::string game_uid, std::optional<std::string> account_id, std::uint64_t started_at) {
  return PlaySession{util::uuid_v4(), std::move(game_uid), std::move(account_id), started_at, std::nullopt, 0};
}

void end_play_session(PlaySession& session, std::uint64_t ended_at) {
  session.ended_at = ended_at;
  session.duration_secs = ended_at >= session.started_at ? ended_at - session.started_at : 0;
}

void apply_play_session_cap(std::vector<PlaySession>& sessions) {
  if (sessions.size() <= kMaxPlaySessions) return;
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const PlaySession& a, const PlaySession& b) { return a.started_at > b.started_at; });
  sessions.resize(kMaxPlaySessions);
}

std::optional<std::string_view> implausible_play_session(const PlaySession& session, std::int64_t now) {
  const std::uint64_t latest =
      now > 0 ? static_cast<std::uint64_t>(now) + kPlaySessionClockSlackSecs : kPlaySessionClockSlackSecs;
  if (session.started_at > latest) return "it starts in the future";
  if (session.ended_at && *session.ended_at > latest) return "it ends in the future";
  if (session.duration_secs > kMaxPlaySessionSecs) return "it lasts longer than 7 days";
  return std::nullopt;
}

Task<void> append_play_session(PlaySessionsState& state, PlaySession session) {
  co_await state.wait_loaded();
  state.write([&session](std::vector<PlaySession>& sessions) {
    sessions.push_back(std::move(session));
    apply_play_session_cap(sessions);
  });
}

Task<Expected<void, persist::PersistError>> save_play_sessions(Runtime& rt, PlaySessionsState& state) {
  co_await state.wait_loaded();
  auto saved = co_await PlaySessionSaves::save(rt, state, &play_sessions_path, &play_sessions_file_text,
                                               kPlaySessionsFileMaxBytes);
  if (!saved) co_return unexpected(std::move(saved.error()));
  if (saved->written) {
    KLOG_DEBUG(kPlaySessionsTarget, "Saved {} play sessions to {}", saved->count,
               util::debug_quoted(saved->path.string()));
  }
  co_return Expected<void, persist::PersistError>{};
}

Task<void> load_play_sessions(Runtime& rt, PlaySessionsState& state, runtime::LoadLatch::Ticket ticket) {
  ListFileLoad<PlaySessionsFile> load = co_await rt.blocking(&read_play_sessions_file);
  if (load.error) {
    KLOG_WARN(kPlaySessionsStartTarget, "Failed to load play sessions from disk: {}", load.error->display());
    if (load.store.kept_aside) {
      KLOG_WARN(kPlaySessionsTarget, "Kept the unreadable play-session file {} aside as {}",
                util::debug_quoted(load.path->string()), util::debug_quoted(load.store.kept_aside->string()));
    }
    if (load.store.aside_error) {
      KLOG_ERROR(kPlaySessionsTarget,
                 "Could not move the unreadable play-session file {} aside ({}); it will not be saved over",
                 util::debug_quoted(load.path->string()), load.store.aside_error->text());
      co_await PlaySessionSaves::leave_file_alone(state);
    }
  } else {
    std::size_t count = 0;
    if (load.store.record) {
      count = load.store.record->sessions.size();
      state.write([&load](std::vector<PlaySession>& sessions) { sessions = std::move(load.store.record->sessions); });
    }
    KLOG_INFO(kPlaySessionsTarget, "Loaded {} play sessions from {}", count, util::debug_quoted(load.path->string()));
  }
  ticket.finish();
}

std::string serialize_play_sessions(const std::vector<PlaySession>& sessions) { return json::to_compact(sessions); }

}  // namespace kestro::playtime
