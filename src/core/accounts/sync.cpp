#include "core/accounts/sync.hpp"

#include <unordered_map>
#include <unordered_set>

#include "core/util/uuid.hpp"

namespace kestro::accounts {

namespace {

// Keys are copied: a matched account's user name and id change while the index is in use.
using Index = std::unordered_map<std::string, std::size_t>;

template <class Remote>
void take_character(Account& a, const Remote& r) {
  if (r.last_character_name) a.last_character_name = r.last_character_name;
  if (r.last_character_level) a.last_character_level = r.last_character_level;
  if (r.last_character_avatar_url) a.last_character_avatar_url = r.last_character_avatar_url;
}

// A new account for a backend record (owned or shared), with a new local id.
template <class Remote>
Account new_account(const Remote& r, const std::string& remote_id, std::string game_uid, std::string web_account_id) {
  Account a;
  a.id = util::uuid_v4();
  a.username = r.username;
  a.nickname = r.nickname;
  a.game_uid = std::move(game_uid);
  a.web_account_id = std::move(web_account_id);
  a.game_account_id = remote_id;
  a.last_character_name = r.last_character_name;
  a.last_character_level = r.last_character_level;
  a.last_character_avatar_url = r.last_character_avatar_url;
  return a;
}

const std::size_t* find(const Index& index, const std::string& key) {
  auto it = index.find(key);
  return it == index.end() ? nullptr : &it->second;
}

}  // namespace

Account account_from_remote(const session::GameAccountResponse& remote, std::string game_uid,
                            std::string web_account_id) {
  return new_account(remote, remote.id, std::move(game_uid), std::move(web_account_id));
}

void merge_owned_accounts(std::vector<Account>& list, std::string_view game_uid, std::string_view web_account_id,
                          const std::vector<session::GameAccountResponse>& owned) {
  Index by_remote_id;
  Index by_username;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Account& a = list[i];
    // A share is never taken for an owned account: the user may own a game account that is also
    // shared with them, and the share matched here would stand in for the owned account, which
    // would then be removed as unmatched and never come back while the share lasts.
    if (a.game_uid != game_uid || a.is_shared) continue;
    if (a.game_account_id) by_remote_id[*a.game_account_id] = i;  // the last one wins
    by_username[a.username] = i;
  }

  // An account the list names by its id is never taken by a name (its old name may now belong to
  // another game account), and no stored account is taken twice.
  std::unordered_set<std::size_t> named_by_id;
  for (const session::GameAccountResponse& r : owned) {
    if (const std::size_t* at = find(by_remote_id, r.id)) named_by_id.insert(*at);
  }
  std::unordered_set<std::size_t> taken;
  std::unordered_set<std::string> kept;
  kept.reserve(owned.size());
  list.reserve(list.size() + owned.size());
  for (const session::GameAccountResponse& r : owned) {
    const std::size_t* at = find(by_remote_id, r.id);
    if (!at) {
      at = find(by_username, r.username);
      if (at && named_by_id.contains(*at)) at = nullptr;
    }
    if (at && !taken.insert(*at).second) at = nullptr;
    if (at) {
      Account& a = list[*at];
      a.username = r.username;
      a.game_account_id = r.id;
      a.web_account_id = std::string(web_account_id);
      take_character(a, r);
      kept.insert(a.id);
    } else {
      list.push_back(account_from_remote(r, std::string(game_uid), std::string(web_account_id)));
      kept.insert(list.back().id);
    }
  }

  std::erase_if(list, [&](const Account& a) {
    return a.game_uid == game_uid && a.web_account_id && !a.is_shared &&
           (*a.web_account_id != web_account_id || !kept.contains(a.id));
  });
}

void merge_shared_accounts(std::vector<Account>& list, std::string_view game_uid, std::string_view web_account_id,
                           const std::vector<session::SharedGameAccountResponse>& shared) {
  // Only shares stored for W are matched: one stored for another web account is removed below,
  // so matching it would drop a share that the backend still lists.
  Index by_remote_id;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Account& a = list[i];
    if (a.is_shared && a.game_uid == game_uid && a.game_account_id && a.web_account_id == web_account_id) {
      by_remote_id[*a.game_account_id] = i;
    }
  }

  std::unordered_set<std::string> listed;
  listed.reserve(shared.size());
  list.reserve(list.size() + shared.size());
  for (const session::SharedGameAccountResponse& s : shared) {
    listed.insert(s.game_account_id);
    if (const std::size_t* at = find(by_remote_id, s.game_account_id)) {
      Account& a = list[*at];
      a.username = s.username;
      a.shared_by_web_account_id = s.owner_web_account_id;
      a.is_shared = true;
      take_character(a, s);
      continue;
    }
    Account a = new_account(s, s.game_account_id, std::string(game_uid), std::string(web_account_id));
    a.is_shared = true;
    a.shared_by_web_account_id = s.owner_web_account_id;
    list.push_back(std::move(a));
  }

  std::erase_if(list, [&](const Account& a) {
    return a.is_shared && a.game_uid == game_uid &&
           (!a.web_account_id || *a.web_account_id != web_account_id || !a.game_account_id ||
            !listed.contains(*a.game_account_id));
  });
}

}  // namespace kestro::accounts
