/*
 * Carries out the account and group commands on the in-memory lists of AccountsState. A changing
 * command checks its texts, awaits the start-up load, searches and edits a list inside one
 * write-lock callback, and then saves through save_after_change. Because the search and the edit
 * share one hold of the lock, no other command can slip between them, and a callback that reports
 * a miss ends the command before the save. The reading commands await the same load and answer
 * copies. register_account_commands ties the functions to the names and argument keys they are
 * called by.
 */
#include "core/accounts/account_commands.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "core/accounts/sync.hpp"
#include "core/dispatch/app.hpp"
#include "core/dispatch/command.hpp"
#include "core/log/log.hpp"
#include "core/util/env.hpp"
#include "core/util/stored_text.hpp"
#include "core/util/unicode_case.hpp"
#include "core/util/uuid.hpp"

namespace kestro::accounts {

namespace {

using Done = Expected<void, std::string>;

// Stops at the top of the range instead of wrapping: 7 gives 8, but 4294967295 gives 4294967295
// again. A wrap to 0 would put the newest entry ahead of the others; at the limit, entries share
// the last position instead.
std::uint32_t next_position(std::uint32_t largest) {
  return largest == std::numeric_limits<std::uint32_t>::max() ? largest : largest + 1;
}

std::string group_not_found(std::string_view id) { return fmt::format("Group not found: {}", id); }

// An account carries at most this many tags, each a name.
constexpr std::size_t kMaxAccountTags = 100;

// No name passes unchecked, since it means that the stored value is to be cleared. A plain string
// handed in by a caller becomes a filled optional, so an empty string still goes through the text
// check.
Done check_name(std::string_view what, const std::optional<std::string>& name) {
  if (!name) return {};
  return util::check_stored_text(what, *name, util::kStoredNameMaxBytes);
}

Done check_tags(const std::vector<std::string>& tags) {
  // The count is tested before any text is looked at: 100 tags go on to the loop, 101 are refused
  // at once.
  if (tags.size() > kMaxAccountTags) return unexpected(fmt::format("Invalid tags: more than {}", kMaxAccountTags));
  for (const std::string& tag : tags) {
    if (auto checked = check_name("tag", tag); !checked) return checked;
  }
  return {};
}

// The first account with the id, or null.
Account* first_with_id(std::vector<Account>& list, std::string_view id) {
  for (Account& a : list) {
    // The pointer leads into the vector's own storage, so use it only inside the lock callback
    // that handed out the list, and only until that list grows or shrinks.
    if (a.id == id) return &a;
  }
  return nullptr;
}

// Applies `change` to the first account with the id after the load; "Account not found: {}"
// when there is none, and then nothing is saved.
template <class Change>
Task<Done> change_account(dispatch::App& app, AccountsState& state, std::string account_id, std::string_view warning,
                          Change change) {
  // The id and the change are held by value in this coroutine's frame, so they outlast the
  // suspension here, which can last as long as the start-up load.
  co_await state.wait_loaded();
  const bool found = state.write_accounts([&](std::vector<Account>& list) {
    Account* a = first_with_id(list, account_id);
    if (a) change(*a);
    return a != nullptr;
  });
  // The error text is built after the callback has returned, when the accounts' lock is free
  // again.
  if (!found) co_return unexpected(account_not_found(account_id));
  co_await save_after_change(app.runtime(), state, warning);
  co_return Done{};
}

// ---- account commands ----

Task<Done> select_account(std::string account_id, std::string game_uid, AccountsState& state, dispatch::App& app) {
  co_await state.wait_loaded();
  const bool found = state.write_accounts([&](std::vector<Account>& list) {
    // The id must exist within this very game before any flag is touched. Without this test, an
    // unknown id, or one that belongs to another game, would match nothing in the loop below and
    // leave the whole game deselected.
    const bool present = std::any_of(list.begin(), list.end(),
                                     [&](const Account& a) { return a.game_uid == game_uid && a.id == account_id; });
    if (!present) return false;
    for (Account& a : list) {
      // Choosing B among A, B and C of the game sets false, true, false in one pass. Accounts of
      // other games keep their flag, as selection is kept per game.
      if (a.game_uid == game_uid) a.is_selected = a.id == account_id;
    }
    return true;
  });
  if (!found) co_return unexpected(account_not_found(account_id));
  co_await save_after_change(app.runtime(), state, "Failed to persist account selection");
  co_return Done{};
}

// Unlike select_account, this refuses nothing: ids that match no account of the game are passed
// over, and an empty list of ids deselects the whole game.
Task<void> select_accounts(std::vector<std::string> account_ids, std::string game_uid, AccountsState& state,
                           dispatch::App& app) {
  // Built before the lock is taken, so that inside it each account costs one hash lookup rather
  // than a search through the ids. Repeated ids collapse into one.
  const std::unordered_set<std::string> chosen(account_ids.begin(), account_ids.end());
  co_await state.wait_loaded();
  state.write_accounts([&](std::vector<Account>& list) {
    for (Account& a : list) {
      if (a.game_uid == game_uid) a.is_selected = chosen.contains(a.id);
    }
  });
  // The save runs even when no account belonged to the game, since the callback does not report
  // whether it changed anything.
  co_await save_after_change(app.runtime(), state, "Failed to persist account selection");
}

Task<void> deselect_all_accounts(std::string game_uid, AccountsState& state, dispatch::App& app) {
  co_await state.wait_loaded();
  state.write_accounts([&](std::vector<Account>& list) {
    for (Account& a : list) {
      if (a.game_uid == game_uid) a.is_selected = false;
    }
  });
  co_await save_after_change(app.runtime(), state, "Failed to persist account deselection");
}

Task<Done> set_account_pinned(std::string account_id, bool pinned, AccountsState& state, dispatch::App& app) {
  // The clock is read before the wait for the load, so the pin time is when the command began
  // running, not when the load ended.
  const auto now = now_unix_secs();
  auto change = [pinned, now](Account& a) {
    a.is_pinned = pinned;
    // The time is present exactly when the flag is set here: unpinning clears it, and pinning an
    // account that is already pinned replaces the old time with the new one.
    a.pinned_at = pinned ? std::optional<std::uint64_t>(now) : std::nullopt;
  };
  co_return co_await change_account(app, state, std::move(account_id), "Failed to persist pin state",
                                    std::move(change));
}

Task<Done> update_account_nickname(std::string account_id, std::optional<std::string> nickname, AccountsState& state,
                                   dispatch::App& app) {
  // Trimming comes before the check, so the length limit applies to the text that is really
  // stored. A nickname of white space alone becomes none here, which passes the check and clears
  // the stored nickname.
  std::optional<std::string> value = normalize_nickname(nickname);
  if (auto checked = check_name("nickname", value); !checked) co_return checked;
  auto change = [value = std::move(value)](Account& a) { a.nickname = value; };
  co_return co_await change_account(app, state, std::move(account_id), "Failed to persist nickname update",
                                    std::move(change));
}

Task<Done> update_account_character(std::string account_id, std::optional<std::string> character_name,
                                    std::optional<std::uint32_t> character_level,
                                    std::optional<std::string> character_avatar_url, AccountsState& state,
                                    dispatch::App& app) {
  // Both texts are checked before change_account is called, so a bad avatar URL cannot leave a new
  // name stored without its URL.
  if (auto checked = check_name("character name", character_name); !checked) co_return checked;
  if (character_avatar_url) {
    auto checked = util::check_stored_text("avatar URL", *character_avatar_url, util::kStoredUrlMaxBytes);
    if (!checked) co_return checked;
  }
  // The captures by reference point at this coroutine's own parameters. They stay alive because
  // the coroutine is suspended on change_account until the change has been applied; do not let
  // this callback outlive that await.
  auto change = [&character_name, character_level, &character_avatar_url](Account& a) {
    // All three values are replaced together, so one that was not given clears what was stored
    // rather than keeping it.
    a.last_character_name = character_name;
    a.last_character_level = character_level;
    a.last_character_avatar_url = character_avatar_url;
  };
  co_return co_await change_account(app, state, std::move(account_id), "Failed to persist character info update",
                                    std::move(change));
}

Task<Done> update_account_tags(std::string account_id, std::vector<std::string> tags, AccountsState& state,
                               dispatch::App& app) {
  // Normalising first means the limit counts only the tags that would be stored: 120 tags of which
  // 30 are blank or repeated leave 90 and pass.
  std::vector<std::string> normalized_tags = normalize_tags(tags);
  if (auto checked = check_tags(normalized_tags); !checked) co_return checked;
  auto change = [normalized = std::move(normalized_tags)](Account& a) {
    a.tags = normalized;
    // The notes are not an argument of this command; the stored ones are tidied in the same step,
    // so notes made of white space alone become none.
    a.notes = normalize_nickname(a.notes);
  };
  co_return co_await change_account(app, state, std::move(account_id), "Failed to persist tags update",
                                    std::move(change));
}

// ---- group commands ----

Task<Expected<AccountGroup, std::string>> create_account_group(std::string game_uid, std::string name,
                                                               AccountsState& state, dispatch::App& app) {
  if (auto checked = util::check_stored_text("game uid", game_uid, util::kStoredIdMaxBytes); !checked) {
    co_return unexpected(std::move(checked.error()));
  }
  if (auto checked = check_name("group name", name); !checked) co_return unexpected(std::move(checked.error()));
  if (util::trim_unicode(game_uid).empty()) co_return unexpected(std::string("Game uid is empty"));
  if (util::trim_unicode(name).empty()) co_return unexpected(std::string("Group name is empty"));
  // The game check may suspend, so it is awaited with no lock held. It receives a copy of the uid
  // because the original is still needed for the group below.
  if (!co_await state.is_known_game(game_uid)) co_return unexpected(fmt::format("Game not found: {}", game_uid));
  AccountGroup group;
  group.id = util::uuid_v4();
  group.game_uid = std::move(game_uid);
  group.name = std::move(name);
  group.created_at = now_unix_secs();
  // The position below is worked out from the groups already in the list, so the stored ones must
  // be there first; in a still empty list each game's count would begin again at 1.
  co_await state.wait_loaded();
  state.write_groups([&](std::vector<AccountGroup>& list) {
    std::optional<std::uint32_t> largest;
    for (const AccountGroup& g : list) {
      // Only groups of the same game count. With orders 0, 1 and 4 in this game the new group gets
      // 5, whatever the other games hold; the first group of a game gets 1.
      if (g.game_uid == group.game_uid && (!largest || g.order > *largest)) largest = g.order;
    }
    group.order = largest ? next_position(*largest) : 1;
    // The position is chosen and the group added under one hold of the lock, so two creations
    // running at once do not both read the same largest order. The group is copied in, not moved,
    // because it is also the command's answer.
    list.push_back(group);
  });
  co_await save_after_change(app.runtime(), state, "Failed to persist group creation");
  co_return group;
}

Task<Done> rename_account_group(std::string group_id, std::string name, AccountsState& state, dispatch::App& app) {
  // Trimmed before the check, so the limit applies to the text as stored.
  const std::string trimmed(util::trim_unicode(name));
  if (auto checked = check_name("group name", trimmed); !checked) co_return checked;
  co_await state.wait_loaded();
  const bool found = state.write_groups([&](std::vector<AccountGroup>& list) {
    for (AccountGroup& g : list) {
      if (g.id == group_id) {
        g.name = trimmed;
        return true;
      }
    }
    return false;
  });
  if (!found) co_return unexpected(group_not_found(group_id));
  co_await save_after_change(app.runtime(), state, "Failed to persist group rename");
  co_return Done{};
}

// Takes the groups' read lock itself, so never call it from inside a read_groups or write_groups
// callback: std::shared_mutex may not be locked again by a thread that already holds it.
bool group_exists(const AccountsState& state, std::string_view group_id) {
  return state.read_groups([&](const std::vector<AccountGroup>& list) {
    return std::any_of(list.begin(), list.end(), [&](const AccountGroup& g) { return g.id == group_id; });
  });
}

Task<Done> delete_account_group(std::string group_id, AccountsState& state, dispatch::App& app) {
  co_await state.wait_loaded();
  // Asked before the accounts are touched, so an unknown id leaves them as they are.
  if (!group_exists(state, group_id)) co_return unexpected(group_not_found(group_id));
  // The members are released before the group is removed, each step under its own list's lock. In
  // the opposite order, a reader between the two steps could see accounts that name a group
  // already gone.
  state.write_accounts([&](std::vector<Account>& list) {
    for (Account& a : list) {
      if (a.manual_group_id == group_id) {
        a.manual_group_id.reset();
        // Zero is also what set_account_group stores for an account without a group, so both ways
        // out of a group leave the same state.
        a.group_order = 0;
      }
    }
  });
  const bool removed = state.write_groups([&](std::vector<AccountGroup>& list) {
    return std::erase_if(list, [&](const AccountGroup& g) { return g.id == group_id; }) > 0;
  });
  // Gone in between: another deletion removed it and saves its own change.
  if (!removed) co_return unexpected(group_not_found(group_id));
  co_await save_after_change(app.runtime(), state, "Failed to persist group deletion");
  co_return Done{};
}

Task<Done> reorder_account_groups(std::string game_uid, std::vector<std::string> group_ids, AccountsState& state,
                                  dispatch::App& app) {
  co_await state.wait_loaded();
  // Works in two passes under one lock: the first resolves every id and can refuse, the second
  // writes the positions and cannot fail. An unknown id at the end of the list therefore leaves
  // all orders unchanged.
  auto refused = state.write_groups([&](std::vector<AccountGroup>& list) -> std::optional<std::string> {
    std::vector<AccountGroup*> targets;
    targets.reserve(group_ids.size());
    for (const std::string& id : group_ids) {
      auto it = std::find_if(list.begin(), list.end(), [&](const AccountGroup& g) { return g.id == id; });
      if (it == list.end()) return group_not_found(id);
      if (it->game_uid != game_uid) return fmt::format("Group {} does not belong to game {}", id, game_uid);
      // These pointers into the list stay valid because nothing is added or removed before the
      // lock is released.
      targets.push_back(&*it);
    }
    std::uint32_t position = 0;
    for (AccountGroup* g : targets) {
      // Positions follow the order of the ids, from 0: C, A, B gives C 0, A 1 and B 2. An id named
      // twice keeps its later position, so A, B, A ends with B 1 and A 2. Groups of the game that
      // are not named keep their old order.
      g->order = position;
      position = next_position(position);
    }
    return std::nullopt;
  });
  if (refused) co_return unexpected(std::move(*refused));
  co_await save_after_change(app.runtime(), state, "Failed to persist group reorder");
  co_return Done{};
}

Task<Done> set_account_group(std::string account_id, std::optional<std::string> group_id, AccountsState& state,
                             dispatch::App& app) {
  co_await state.wait_loaded();
  // No group id means the account leaves its group, so there is nothing to look up.
  if (group_id && !group_exists(state, *group_id)) co_return unexpected(group_not_found(*group_id));
  const bool found = state.write_accounts([&](std::vector<Account>& list) {
    Account* account = first_with_id(list, account_id);
    if (!account) return false;
    std::uint32_t position = 0;
    if (group_id) {
      std::optional<std::uint32_t> largest;
      for (const Account& a : list) {
        // The account itself is left out of the search, so assigning it again to its present group
        // puts it behind the other members: with others at 1 and 2 it gets 3, and as the only
        // member it gets 1.
        if (a.id != account_id && a.manual_group_id == group_id && (!largest || a.group_order > *largest)) {
          largest = a.group_order;
        }
      }
      position = largest ? next_position(*largest) : 1;
    }
    // Written after the search for the largest position, together with the order, so a reader
    // never sees the new group paired with the old position.
    account->manual_group_id = group_id;
    account->group_order = position;
    return true;
  });
  if (!found) co_return unexpected(account_not_found(account_id));
  co_await save_after_change(app.runtime(), state, "Failed to persist account group assignment");
  co_return Done{};
}

// The readers wait for the start-up load too: answered before it, they would show the page an
// empty list that nothing tells it to ask for again.
Task<std::vector<Account>> get_accounts_command(AccountsState& state) {
  co_await state.wait_loaded();
  co_return get_accounts(state);
}
Task<std::vector<Account>> get_accounts_for_game_command(std::string game_uid, AccountsState& state) {
  co_await state.wait_loaded();
  co_return get_accounts_for_game(game_uid, state);
}
Task<std::vector<std::string>> get_tags_for_game_command(std::string game_uid, AccountsState& state) {
  co_await state.wait_loaded();
  co_return get_tags_for_game(game_uid, state);
}

}  // namespace

std::vector<std::string> normalize_tags(const std::vector<std::string>& tags) {
  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;
  for (const std::string& tag : tags) {
    const std::string_view trimmed = util::trim_unicode(tag);
    if (trimmed.empty()) continue;
    // The insertion fails when the lower-case form was seen before, so the first spelling wins: "
    // Main ", "main", "" and "Alt" become "Main" and "Alt". The set holds lower-case keys only;
    // the result keeps the letters as typed.
    if (!seen.insert(util::unicode_lower(trimmed)).second) continue;
    kept.emplace_back(trimmed);
  }
  return kept;
}

std::optional<std::string> normalize_nickname(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = util::trim_unicode(*text);
  if (trimmed.empty()) return std::nullopt;
  // The trimmed text is a view into the argument, so it is copied before it is returned.
  return std::string(trimmed);
}

std::vector<std::string> sorted_tags(std::vector<std::string> tags) {
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(tags.size());
  for (std::string& t : tags) {
    // The lower-case form is taken while the tag still holds its text, as the next line moves it
    // away. Storing it beside the tag spares working it out again for every comparison of the
    // sort.
    std::string lower = util::unicode_lower(t);
    keyed.emplace_back(std::move(lower), std::move(t));
  }
  // Pairs compare by lower-case form first and exact text second: "b", "a", "A" sort to "A", "a",
  // "b".
  std::sort(keyed.begin(), keyed.end());
  // Removes only neighbours equal in both parts, which is why the sort must come first. "A" and
  // "a" differ in the exact text, so both stay.
  keyed.erase(std::unique(keyed.begin(), keyed.end()), keyed.end());
  std::vector<std::string> out;
  out.reserve(keyed.size());
  for (auto& [lower, tag] : keyed) out.push_back(std::move(tag));
  return out;
}

std::vector<Account> get_accounts(const AccountsState& state) { return state.clone_account_list(); }

std::vector<Account> get_accounts_for_game(std::string_view game_uid, const AccountsState& state) {
  return state.accounts_for_game(game_uid);
}

std::vector<std::string> get_tags_for_game(std::string_view game_uid, const AccountsState& state) {
  // Only the gathering happens under the read lock. The set is returned by value, and the sorting,
  // needed because a hash set has no useful order, is done once the lock is free.
  auto distinct = state.read_accounts([&](const std::vector<Account>& list) {
    std::unordered_set<std::string> tags;
    for (const Account& a : list) {
      if (a.game_uid == game_uid) tags.insert(a.tags.begin(), a.tags.end());
    }
    return tags;
  });
  return sorted_tags(std::vector<std::string>(distinct.begin(), distinct.end()));
}

// The warning is a view that is read again after the save, so callers must pass text that lives
// until this task ends; string literals do.
Task<void> save_after_change(Runtime& rt, AccountsState& state, std::string_view warning) {
  auto saved = co_await save_accounts(rt, state);
  if (!saved) KLOG_WARN(kAccountCommandsLogTarget, "{}: {}", warning, saved.error().display());
}

// The descriptors after each function stand in the order of its parameters. Two parameters of the
// same type, such as the account id and game uid of select_account, can be swapped without a
// compile error, so change the signature and the entry together.
void register_account_commands(dispatch::CommandTable& table) {
  // The reading commands take the state alone: with nothing to save they need no App, and so no
  // runtime.
  table.add(dispatch::task_command("get_accounts", &get_accounts_command, dispatch::state("accountsState")));
  table.add(dispatch::task_command("get_accounts_for_game", &get_accounts_for_game_command, dispatch::arg("gameUid"),
                                   dispatch::state("accountsState")));
  table.add(dispatch::task_command("select_account", &select_account, dispatch::arg("accountId"),
                                   dispatch::arg("gameUid"), dispatch::state("accountsState")));
  table.add(dispatch::task_command("select_accounts", &select_accounts, dispatch::arg("accountIds"),
                                   dispatch::arg("gameUid"), dispatch::state("accountsState")));
  table.add(dispatch::task_command("deselect_all_accounts", &deselect_all_accounts, dispatch::arg("gameUid"),
                                   dispatch::state("accountsState")));
  table.add(dispatch::task_command("update_account_character", &update_account_character, dispatch::arg("accountId"),
                                   dispatch::arg("characterName"), dispatch::arg("characterLevel"),
                                   dispatch::arg("characterAvatarUrl"), dispatch::state("accountsState")));
  table.add(dispatch::task_command("update_account_nickname", &update_account_nickname, dispatch::arg("accountId"),
                                   dispatch::arg("nickname"), dispatch::state("accountsState")));
  table.add(dispatch::task_command("set_account_pinned", &set_account_pinned, dispatch::arg("accountId"),
                                   dispatch::arg("pinned"), dispatch::state("accountsState")));
  table.add(dispatch::task_command("update_account_tags", &update_account_tags, dispatch::arg("accountId"),
                                   dispatch::arg("tags"), dispatch::state("accountsState")));
  table.add(dispatch::task_command("get_tags_for_game", &get_tags_for_game_command, dispatch::arg("gameUid"),
                                   dispatch::state("accountsState")));
  table.add(dispatch::task_command("create_account_group", &create_account_group, dispatch::arg("gameUid"),
                                   dispatch::arg("name"), dispatch::state("accountsState")));
  table.add(dispatch::task_command("rename_account_group", &rename_account_group, dispatch::arg("groupId"),
                                   dispatch::arg("name"), dispatch::state("accountsState")));
  table.add(dispatch::task_command("delete_account_group", &delete_account_group, dispatch::arg("groupId"),
                                   dispatch::state("accountsState")));
  table.add(dispatch::task_command("reorder_account_groups", &reorder_account_groups, dispatch::arg("gameUid"),
                                   dispatch::arg("groupIds"), dispatch::state("accountsState")));
  table.add(dispatch::task_command("set_account_group", &set_account_group, dispatch::arg("accountId"),
                                   dispatch::arg("groupId"), dispatch::state("accountsState")));
  register_sync_commands(table);
}

}  // namespace kestro::accounts
