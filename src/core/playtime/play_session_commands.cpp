/*
 * Serves the page's play-time commands: one records a finished session, the others read the
 * history or figures computed from it. Recording validates the ids, builds the session, judges its
 * times, and only then appends and saves it. Each reader waits for the start-up load first, as it
 * would otherwise answer from a history not yet filled, and then takes its answer from a single
 * read of the shared state. The statistics get the current time passed in, so that one answer
 * rests on one clock reading.
 */
#include "core/playtime/play_session_commands.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/accounts/accounts_state.hpp"
#include "core/catalog/repo_state.hpp"
#include "core/dispatch/app.hpp"
#include "core/dispatch/command.hpp"
#include "core/playtime/play_session.hpp"
#include "core/playtime/play_stats.hpp"
#include "core/util/env.hpp"
#include "core/util/stored_text.hpp"
#include "core/util/time.hpp"

namespace kestro::playtime {

namespace {

using Sessions = std::vector<PlaySession>;

// Applies when the page gives no limit.
constexpr std::uint64_t kRecentSessionsDefaultLimit = 10;

// A session of a game of the catalogue and, when it names one, of an account of the player; one
// that cannot have been played yet (in the future, or longer than a week) is refused too, since
// it would distort every statistic for good.
Task<Expected<void, std::string>> record_play_session(std::string game_uid, std::optional<std::string> account_id,
                                                      std::uint64_t started_at, std::uint64_t ended_at,
                                                      PlaySessionsState& state, dispatch::App& app) {
  // The text checks come before the lookups, so a malformed id is refused without waiting for the
  // catalogue or the accounts.
  if (auto checked = util::check_stored_text("game uid", game_uid, util::kStoredIdMaxBytes); !checked) {
    co_return checked;
  }
  if (account_id) {
    if (auto checked = util::check_stored_text("account id", *account_id, util::kStoredIdMaxBytes); !checked) {
      co_return checked;
    }
  }
  // An id made of spaces alone is refused here; the trimmed text is used for this test only, and
  // the id is stored as it was given.
  if (util::trim_unicode(game_uid).empty())
    co_return unexpected(std::string("Invalid play session: the game uid is blank"));
  if (account_id && util::trim_unicode(*account_id).empty()) {
    co_return unexpected(std::string("Invalid play session: the account id is blank"));
  }
  // When the app holds no catalogue state, the game is accepted unchecked; the account check below
  // works the same way.
  if (const auto* repo = app.try_state<catalog::RepoState>()) {
    if (!co_await catalog::find_loaded_game(*repo, game_uid)) {
      co_return unexpected(fmt::format("Invalid play session: unknown game {}", game_uid));
    }
  }
  if (auto* accounts = app.try_state<accounts::AccountsState>(); accounts && account_id) {
    // Looking an account up before the accounts are loaded could refuse one that exists.
    co_await accounts->wait_loaded();
    if (!accounts->find_account(*account_id)) {
      co_return unexpected(fmt::format("Invalid play session: unknown account {}", *account_id));
    }
  }
  // The ids are moved from here on, so the checks and messages that use them have to come earlier.
  PlaySession session = new_play_session(std::move(game_uid), std::move(account_id), started_at);
  end_play_session(session, ended_at);
  // Needs the end and duration set just above. A session of 604800 seconds, 7 days, still passes;
  // one second more is refused.
  if (auto why = implausible_play_session(session, util::unix_now_secs())) {
    co_return unexpected(fmt::format("Invalid play session: {}", *why));
  }
  // The append changes memory only, and the save then writes the list as it stands. If the save
  // fails, the command answers an error although the session is already in the list.
  co_await append_play_session(state, std::move(session));
  auto saved = co_await save_play_sessions(app.runtime(), state);
  if (!saved) co_return unexpected(fmt::format("Failed to save play sessions: {}", saved.error().display()));
  co_return Expected<void, std::string>{};
}

Task<Sessions> get_recent_play_sessions(std::optional<std::uint64_t> limit, PlaySessionsState& state) {
  co_await state.wait_loaded();
  // Copies the completed sessions out, so that the sorting and cutting below leave the stored
  // order alone.
  Sessions out = state.read([](const PlayHistory& history) {
    Sessions completed;
    for (const PlaySession& s : history.sessions) {
      if (s.ended_at) completed.push_back(s);
    }
    return completed;
  });
  // The stored list cannot be relied on to run newest first: an append goes to the end, and the
  // cap sorts only when there are more than 1000 sessions.
  std::stable_sort(out.begin(), out.end(),
                   [](const PlaySession& a, const PlaySession& b) { return a.started_at > b.started_at; });
  const std::uint64_t keep = limit.value_or(kRecentSessionsDefaultLimit);
  // Cut after the sort, so that the newest remain: of 25 completed sessions, no limit leaves 10, a
  // limit of 0 none and a limit of 40 all 25.
  if (out.size() > keep) out.resize(static_cast<std::size_t>(keep));
  co_return out;
}

// Answers in stored order and includes sessions without an end, unlike the recent list. Sessions
// already rolled into day totals are no longer among them.
Task<Sessions> get_play_sessions_for_game(std::string game_uid, PlaySessionsState& state) {
  co_await state.wait_loaded();
  co_return state.read([&game_uid](const PlayHistory& history) {
    Sessions out;
    for (const PlaySession& s : history.sessions) {
      if (s.game_uid == game_uid) out.push_back(s);
    }
    return out;
  });
}

Task<PlayStats> get_total_play_stats(PlaySessionsState& state) {
  co_await state.wait_loaded();
  const std::int64_t now = util::unix_now_secs();
  co_return state.read([now](const PlayHistory& history) { return total_play_stats(history, now); });
}

Task<GamePlayStats> get_play_stats_for_game(std::string game_uid, PlaySessionsState& state) {
  co_await state.wait_loaded();
  // Taken after the wait, so that a slow load does not leave the figures with an outdated time.
  const std::int64_t now = util::unix_now_secs();
  co_return state.read(
      [&game_uid, now](const PlayHistory& history) { return game_play_stats(history, game_uid, now); });
}

Task<ExtendedPlayStats> get_extended_play_stats(PlaySessionsState& state) {
  co_await state.wait_loaded();
  const std::int64_t now = util::unix_now_secs();
  co_return state.read([now](const PlayHistory& history) { return compute_play_stats(history, now); });
}

Task<ActivityGraphResult> get_activity_graph(std::optional<std::uint32_t> days, PlaySessionsState& state) {
  co_await state.wait_loaded();
  const std::int64_t now = util::unix_now_secs();
  const std::uint32_t window = days.value_or(kDefaultGraphDays);
  co_return state.read([window, now](const PlayHistory& history) { return activity_graph(history, window, now); });
}

// Statistics and earnedAt from one reading of the list.
Task<std::vector<PlayBadge>> get_play_badges(PlaySessionsState& state) {
  co_await state.wait_loaded();
  const std::int64_t now = util::unix_now_secs();
  // Both calls get the same history and the same now, so a badge's figures and its date cannot
  // come from different states of the list.
  co_return state.read(
      [now](const PlayHistory& history) { return play_badges(compute_play_stats(history, now), history, now); });
}

}  // namespace

// Binds each command name to its coroutine. The entries follow the order of the coroutine's
// parameters, and record_play_session's app parameter has no entry of its own.
void register_play_session_commands(dispatch::CommandTable& table) {
  using dispatch::arg;
  using dispatch::state;
  table.add(dispatch::task_command("record_play_session", &record_play_session, arg("gameUid"), arg("accountId"),
                                   arg("startedAt"), arg("endedAt"), state("state")));
  table.add(
      dispatch::task_command("get_recent_play_sessions", &get_recent_play_sessions, arg("limit"), state("state")));
  table.add(dispatch::task_command("get_play_sessions_for_game", &get_play_sessions_for_game, arg("gameUid"),
                                   state("state")));
  table.add(dispatch::task_command("get_total_play_stats", &get_total_play_stats, state("state")));
  table.add(
      dispatch::task_command("get_play_stats_for_game", &get_play_stats_for_game, arg("gameUid"), state("state")));
  table.add(dispatch::task_command("get_extended_play_stats", &get_extended_play_stats, state("state")));
  table.add(dispatch::task_command("get_activity_graph", &get_activity_graph, arg("days"), state("state")));
  table.add(dispatch::task_command("get_play_badges", &get_play_badges, state("state")));
}

}  // namespace kestro::playtime
