#pragma once

// The account store: the player's game accounts and account groups in two in-memory lists, each
// behind its own read-write lock, loaded once at start from "accounts.json" and
// "account_groups.json" in the configuration folder and written back whole after every change.
//
// Locks: a lock is held only for one in-memory step and never across a file write, a network
// request or a wait; no operation holds both lists' locks at once.
//
// Start: the setup hook registers the state with empty lists and runs the load in the
// background; until the load has replaced them the lists are empty. Every command, reading or
// changing, first awaits `wait_loaded()`, and every save does, so nothing answers the empty lists
// of a starting launcher, and a change made while the load runs is neither lost when the load
// replaces the lists nor saved over the player's files as an empty list.
//
// Files: the two files load independently. A file that exists but cannot be read or parsed is
// renamed aside ("accounts.json.unreadable-<unix seconds>") before anything can be saved over
// it; if even that fails, saves leave that file alone for the rest of the run. Saves are
// serialised: each copies the lists when its turn comes, so the newest state is what ends on
// disk. Files are replaced atomically and readable by the user alone (accounts carry tokens).
//
// For the launcher: find_account, clone_account_list, set_account_in_use, mark_accounts_in_use,
// touch_account_last_used change memory only and never wait for the load; call save_accounts
// afterwards to keep the change.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/accounts/account.hpp"
#include "core/persist/persist_error.hpp"
#include "core/runtime/async_mutex.hpp"
#include "core/runtime/load_latch.hpp"
#include "core/runtime/task.hpp"
#include "core/util/expected.hpp"

namespace kestro::accounts {

inline constexpr std::string_view kAccountsLogTarget = "kestro_launcher_lib::services::accounts";

// "Account not found: {}".
std::string account_not_found(std::string_view id);

class AccountsState {
 public:
  static constexpr std::string_view kStateName = "AccountsState";

  AccountsState() = default;
  AccountsState(const AccountsState&) = delete;
  AccountsState& operator=(const AccountsState&) = delete;

  // ---- reading (read lock only) ----

  // A copy of the first account with exactly this id.
  std::optional<Account> find_account(std::string_view id) const;
  // A copy of the whole list, in stored order.
  std::vector<Account> clone_account_list() const;
  // Copies of the accounts whose gameUid is exactly `game_uid`, in stored order.
  std::vector<Account> accounts_for_game(std::string_view game_uid) const;
  std::vector<AccountGroup> clone_groups() const;

  // ---- the launcher's operations (memory only) ----

  // Sets isInUse of the first account with the id; "Account not found: {}" otherwise.
  Expected<void, std::string> set_account_in_use(std::string_view id, bool in_use);
  // Every account of every game: isInUse becomes whether its id is in `ids` (any set of texts).
  template <class Set>
  void mark_accounts_in_use(const Set& ids) {
    write_accounts([&](std::vector<Account>& list) {
      for (Account& a : list) a.is_in_use = ids.contains(a.id);
    });
  }
  // Sets lastUsedAt of the first account with the id; "Account not found: {}" otherwise.
  Expected<void, std::string> touch_account_last_used(std::string_view id, std::uint64_t unix_secs);

  // ---- one in-memory step under one list's lock ----

  template <class F>
  decltype(auto) read_accounts(F&& f) const {
    std::shared_lock lock(accounts_mu_);
    return std::forward<F>(f)(std::as_const(accounts_));
  }
  template <class F>
  decltype(auto) write_accounts(F&& f) {
    std::unique_lock lock(accounts_mu_);
    return std::forward<F>(f)(accounts_);
  }
  template <class F>
  decltype(auto) read_groups(F&& f) const {
    std::shared_lock lock(groups_mu_);
    return std::forward<F>(f)(std::as_const(groups_));
  }
  template <class F>
  decltype(auto) write_groups(F&& f) {
    std::unique_lock lock(groups_mu_);
    return std::forward<F>(f)(groups_);
  }

  // ---- the start-up load ----

  // Held by the start-up load from before it is started until it ends; while it is held,
  // wait_loaded() and every save wait.
  using LoadTicket = runtime::LoadLatch::Ticket;

  // Marks the load as pending; call once, before the state is shared.
  LoadTicket begin_load() { return load_latch_.begin(); }
  // Returns once no load is pending (at once when none was ever started).
  Task<void> wait_loaded() { return load_latch_.wait(); }

  // The two files that could not be read at start and could not be moved aside either.
  struct Protection {
    std::atomic<bool> accounts{false};
    std::atomic<bool> groups{false};
  };
  Protection& protection() noexcept { return protection_; }
  runtime::AsyncMutex& save_mutex() noexcept { return save_mu_; }

  // ---- the games the accounts belong to ----

  // Whether a uid names a game of the catalogue. The catalogue sits above the accounts, so the
  // setup hook hands the check in, before any command runs; without one every uid counts.
  using GameCheck = std::function<Task<bool>(std::string uid)>;
  void set_game_check(GameCheck check) { game_check_ = std::move(check); }
  Task<bool> is_known_game(std::string uid) const;

 private:
  mutable std::shared_mutex accounts_mu_;
  std::vector<Account> accounts_;
  mutable std::shared_mutex groups_mu_;
  std::vector<AccountGroup> groups_;

  runtime::LoadLatch load_latch_;
  runtime::AsyncMutex save_mu_;
  Protection protection_;
  GameCheck game_check_;
};

// Fills the lists from the two files (file work on the blocking pool). A missing file leaves its
// list as it is. Each file that fails is logged at WARN "Failed to load accounts from disk: {}"
// and kept aside; the other file is still loaded. Every loaded account starts with isInUse
// false. Answers the first failure.
Task<Expected<void, persist::PersistError>> load_accounts(Runtime& rt, AccountsState& state,
                                                          AccountsState::LoadTicket ticket);

// Writes both files from the lists, after the load and after any save already under way. Both
// files are attempted; the first failure is answered and the lists are not changed.
Task<Expected<void, persist::PersistError>> save_accounts(Runtime& rt, AccountsState& state);

// A compact JSON array of the accounts, as the commands answer them.
std::string serialize_accounts(const std::vector<Account>& accounts);

// Unix seconds now, 0 before 1970.
std::uint64_t now_unix_secs();

}  // namespace kestro::accounts
