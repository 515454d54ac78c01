/*
 * Pairs plain data structs with constexpr json_record overloads that map each member to its JSON
 * key. The overloads are told apart by their pointer parameter, which is unnamed because only its
 * type matters, and they sit in the structs' namespace so argument-dependent lookup can find them.
 * The two file structs wrap the lists, so coding a whole file goes through the record of its
 * elements.
 */
#pragma once

// The player's game accounts and account groups, and the two files that hold them. The JSON
// form is the same in the files (pretty) and in command results (compact).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/codec.hpp"

namespace kestro::accounts {

// A new member also needs a field in json_record below; without one it is lost on a write and
// read, though operator== still compares it.
struct Account {
  std::string id;
  std::string username;
  std::optional<std::string> nickname;
  std::optional<std::string> notes;
  std::vector<std::string> tags;
  std::string token;
  std::string game_uid;
  // The initialiser serves accounts built in code; in JSON this key and isSelected must be
  // present.
  bool is_in_use = false;
  bool is_selected = false;
  std::optional<std::uint64_t> last_used_at;
  bool is_pinned = false;
  std::optional<std::uint64_t> pinned_at;
  std::optional<std::string> manual_group_id;
  std::uint32_t group_order = 0;
  std::optional<std::string> web_account_id;
  std::optional<std::string> game_account_id;
  std::optional<std::string> last_character_name;
  std::optional<std::uint32_t> last_character_level;
  std::optional<std::string> last_character_avatar_url;
  bool is_shared = false;
  std::optional<std::string> shared_by_web_account_id;

  // Compares all members, not just the id: the same account with another last_used_at is unequal.
  bool operator==(const Account&) const = default;
};

// Four members are required; the rest default when absent, and only the optional ones accept
// null. Empty optional members and an empty tag list are left out when written.
constexpr auto json_record(const Account*) {
  using R = Account;
  // Required are id, username, isInUse and isSelected. An object with just these reads with
  // group_order 0 and no tags; written back, it gains token "", gameUid "", isPinned false,
  // groupOrder 0 and isShared false, but no tags key.
  return json::record<R>(
      "Account", json::field("id", &R::id), json::field("username", &R::username),
      json::field("nickname", &R::nickname), json::field("notes", &R::notes),
      json::field("tags", &R::tags).defaulted().omit_empty(), json::field("token", &R::token).defaulted(),
      json::field("gameUid", &R::game_uid).defaulted(), json::field("isInUse", &R::is_in_use),
      json::field("isSelected", &R::is_selected), json::field("lastUsedAt", &R::last_used_at),
      json::field("isPinned", &R::is_pinned).defaulted(), json::field("pinnedAt", &R::pinned_at),
      json::field("manualGroupId", &R::manual_group_id), json::field("groupOrder", &R::group_order).defaulted(),
      json::field("webAccountId", &R::web_account_id), json::field("gameAccountId", &R::game_account_id),
      json::field("lastCharacterName", &R::last_character_name),
      json::field("lastCharacterLevel", &R::last_character_level),
      json::field("lastCharacterAvatarUrl", &R::last_character_avatar_url),
      json::field("isShared", &R::is_shared).defaulted(),
      json::field("sharedByWebAccountId", &R::shared_by_web_account_id));
}

struct AccountGroup {
  std::string id;
  std::string game_uid;
  std::string name;
  std::optional<std::string> color;
  std::uint32_t order = 0;
  std::uint64_t created_at = 0;

  bool operator==(const AccountGroup&) const = default;
};

constexpr auto json_record(const AccountGroup*) {
  using R = AccountGroup;
  // Nothing here is defaulted, so order and createdAt must be present despite their initialisers;
  // only color may be absent or null.
  return json::record<R>("AccountGroup", json::field("id", &R::id), json::field("gameUid", &R::game_uid),
                         json::field("name", &R::name), json::field("color", &R::color),
                         json::field("order", &R::order), json::field("createdAt", &R::created_at));
}

// "accounts.json".
struct AccountsFile {
  std::vector<Account> accounts;
};
// The list's key is required: an empty list is {"accounts":[]}, not {}.
constexpr auto json_record(const AccountsFile*) {
  return json::record<AccountsFile>("AccountsFile", json::field("accounts", &AccountsFile::accounts));
}

// "account_groups.json".
struct AccountGroupsFile {
  std::vector<AccountGroup> groups;
};
constexpr auto json_record(const AccountGroupsFile*) {
  return json::record<AccountGroupsFile>("AccountGroupsFile", json::field("groups", &AccountGroupsFile::groups));
}

}  // namespace kestro::accounts
