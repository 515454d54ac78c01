/*
 * Moves the accounts and groups between their two JSON files and the in-memory lists, and hands
 * out copies made under a read lock. load_accounts reads each file on the blocking pool, swaps the
 * result into its list, and sets a protection flag for a file that could be neither read nor moved
 * aside. save_accounts waits for that load to end, takes its turn on the save mutex, copies both
 * lists and passes them to write_file, which refuses a flagged file. The flags thus carry the
 * outcome of the load to every later save.
 */
#include "core/accounts/accounts_state.hpp"

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "core/json/json.hpp"
#include "core/log/log.hpp"
#include "core/persist/atomic_file.hpp"
#include "core/persist/store_file.hpp"
#include "core/runtime/runtime.hpp"
#include "core/settings/app_dirs.hpp"
#include "core/util/time.hpp"
#include "core/util/utf8.hpp"

namespace kestro::accounts {

namespace fs = std::filesystem;

std::string account_not_found(std::string_view id) { return fmt::format("Account not found: {}", id); }

std::uint64_t now_unix_secs() {
  const std::int64_t now = util::unix_now_secs();
  // A plain cast of a negative time would wrap: -1 would become 18446744073709551615, a moment in
  // the far future.
  return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

// ---- AccountsState ----

Task<bool> AccountsState::is_known_game(std::string uid) const {
  // Calling an empty std::function throws, so the missing check is handled before the call.
  if (!game_check_) co_return true;
  co_return co_await game_check_(std::move(uid));
}

std::optional<Account> AccountsState::find_account(std::string_view id) const {
  // The return type is spelled out because the two returns differ in type, an Account and nullopt.
  return read_accounts([&](const std::vector<Account>& list) -> std::optional<Account> {
    for (const Account& a : list) {
      if (a.id == id) return a;
    }
    return std::nullopt;
  });
}

std::vector<Account> AccountsState::clone_account_list() const {
  // The lambda returns the list by value, and that makes the copy while the lock is held.
  // read_accounts passes on whatever type its callback returns, so a reference here would reach
  // the caller after the lock was released.
  return read_accounts([](const std::vector<Account>& list) { return list; });
}

std::vector<Account> AccountsState::accounts_for_game(std::string_view game_uid) const {
  return read_accounts([&](const std::vector<Account>& list) {
    std::vector<Account> out;
    for (const Account& a : list) {
      if (a.game_uid == game_uid) out.push_back(a);
    }
    return out;
  });
}

std::vector<AccountGroup> AccountsState::clone_groups() const {
  return read_groups([](const std::vector<AccountGroup>& list) { return list; });
}

namespace {

template <class Set>
Expected<void, std::string> change_first(AccountsState& state, std::string_view id, const Set& set) {
  // Runs without awaiting the load, so an account that is in the file but not yet in the list is
  // answered as not found.
  const bool found = state.write_accounts([&](std::vector<Account>& list) {
    for (Account& a : list) {
      if (a.id == id) {
        set(a);
        return true;
      }
    }
    return false;
  });
  if (!found) return unexpected(account_not_found(id));
  return {};
}

}  // namespace

Expected<void, std::string> AccountsState::set_account_in_use(std::string_view id, bool in_use) {
  return change_first(*this, id, [in_use](Account& a) { a.is_in_use = in_use; });
}

Expected<void, std::string> AccountsState::touch_account_last_used(std::string_view id, std::uint64_t unix_secs) {
  return change_first(*this, id, [unix_secs](Account& a) { a.last_used_at = unix_secs; });
}

// ---- files ----

namespace {

// Each account takes about a kilobyte in the file: room for a hundred thousand.
constexpr std::uint64_t kStoreFileMaxBytes = 128ull << 20;

// The folder is looked up on each call, so a missing one is reported by loads and saves alike, as
// an ordinary PersistError.
Expected<fs::path, persist::PersistError> store_path(const char* name) {
  auto dir = settings::config_dir();
  if (!dir) return unexpected(persist::PersistError::config_dir_not_found());
  return *dir / name;
}

// One file's load, done on the blocking pool.
template <class FileRecord>
struct FileLoad {
  // None only when the configuration folder was not found, and then error is set; where error is
  // none, the path can be used without a test.
  std::optional<fs::path> path;
  std::optional<FileRecord> record;  // none: no file
  std::optional<persist::PersistError> error;
  std::optional<fs::path> kept_aside;
  std::optional<util::IoError> aside_error;  // the file is still there, unreadable
};

// Touches no shared state: everything that happened comes back as values, and the awaiting
// coroutine updates the lists and flags.
template <class FileRecord>
FileLoad<FileRecord> load_file(const char* name) {
  FileLoad<FileRecord> out;
  auto path = store_path(name);
  if (!path) {
    out.error = path.error();
    return out;
  }
  out.path = *path;
  // The limit, 128 << 20 = 134217728 bytes, is the one write_file passes too, so reading and
  // writing agree on how large a store file may be.
  auto load = persist::load_store_file<FileRecord>(*path, kStoreFileMaxBytes, "unreadable");
  out.record = std::move(load.record);
  out.error = std::move(load.error);
  out.kept_aside = std::move(load.kept_aside);
  out.aside_error = std::move(load.aside_error);
  return out;
}

// Logs a failed load and what became of the file; answers whether saves must leave it alone.
template <class FileRecord>
bool report_failure(const FileLoad<FileRecord>& load) {
  // Call this only for a load whose error is set, since it is read here without a test.
  KLOG_WARN(kAccountsLogTarget, "Failed to load accounts from disk: {}", load.error->display());
  if (load.kept_aside) {
    KLOG_WARN(kAccountsLogTarget, "Kept the unreadable file {} aside as {}", load.path->string(),
              load.kept_aside->string());
  }
  if (load.aside_error) {
    KLOG_ERROR(kAccountsLogTarget, "Could not move the unreadable file {} aside ({}); it will not be saved over",
               load.path->string(), load.aside_error->text());
    return true;
  }
  // Reached when the file was moved aside, which leaves its name free for the next save, and also
  // when there was no folder to read from.
  return false;
}

template <class FileRecord>
Expected<void, persist::PersistError> write_file(const char* name, const FileRecord& record, std::size_t count,
                                                 bool left_alone, std::string_view saved_message) {
  auto path = store_path(name);
  if (!path) return unexpected(path.error());
  // Refused before any text is built. The answer is an error rather than a silent success, so the
  // caller learns that its change did not reach this file.
  if (left_alone) {
    return unexpected(persist::PersistError(
        util::IoError::custom(fmt::format("{} could not be read at start and is left unchanged", path->string()))));
  }
  const std::string text = json::to_pretty(record);
  // The accounts carry their game tokens: readable by the user alone.
  if (auto written =
          persist::write_store_file(*path, text, kStoreFileMaxBytes, {.create_parent = true, .private_file = true});
      !written) {
    return unexpected(persist::PersistError(written.error()));
  }
  // The message is chosen at run time, so the compiler does not check it: it needs exactly a place
  // for the count and then one for the path.
  KLOG_INFO(kAccountsLogTarget, fmt::runtime(saved_message), count, path->string());
  return {};
}

}  // namespace

Task<Expected<void, persist::PersistError>> load_accounts(Runtime& rt, AccountsState& state,
                                                          AccountsState::LoadTicket ticket) {
  std::optional<persist::PersistError> first;

  auto accounts = co_await rt.blocking([] { return load_file<AccountsFile>("accounts.json"); });
  if (accounts.error) {
    // Set before the ticket is finished below; a save waits for the ticket, so it cannot miss the
    // flag.
    if (report_failure(accounts)) state.protection().accounts = true;
    first = accounts.error;
  } else {
    std::size_t n = 0;
    if (accounts.record) {
      std::vector<Account>& loaded = accounts.record->accounts;
      // A mark left in the file belongs to an earlier run. It is cleared while the list is still
      // private to this load, so no reader sees it and no lock is needed.
      for (Account& a : loaded) a.is_in_use = false;
      n = loaded.size();
      // A swap keeps the lock for a moment only, whatever the size of the list; the former
      // contents are freed later with the record.
      state.write_accounts([&](std::vector<Account>& list) { list.swap(loaded); });
    }
    KLOG_INFO(kAccountsLogTarget, "Loaded {} accounts from {}", n, accounts.path->string());
  }

  auto groups = co_await rt.blocking([] { return load_file<AccountGroupsFile>("account_groups.json"); });
  if (groups.error) {
    if (report_failure(groups)) state.protection().groups = true;
    if (!first) first = groups.error;
  } else {
    std::size_t n = 0;
    if (groups.record) {
      // Counted before the swap, after which the record holds the former contents of the list.
      n = groups.record->groups.size();
      state.write_groups([&](std::vector<AccountGroup>& list) { list.swap(groups.record->groups); });
    }
    KLOG_INFO(kAccountsLogTarget, "Loaded {} account groups from {}", n, groups.path->string());
  }

  // Comes after both files, and after failures too, because it lets the waiting commands and saves
  // go on. Finished any earlier, it would let a save write the still empty groups over the
  // player's file.
  ticket.finish();
  if (first) co_return unexpected(std::move(*first));
  co_return Expected<void, persist::PersistError>{};
}

Task<Expected<void, persist::PersistError>> save_accounts(Runtime& rt, AccountsState& state) {
  co_await state.wait_loaded();
  // One save at a time, each copying the lists only when its turn has come: the last save to
  // finish wrote the newest lists.
  auto turn = co_await state.save_mutex().lock();
  // The lists are copied one after the other, each under its own lock, so a command's change can
  // fall between the two copies. That command then asks for a save of its own, which writes both
  // lists again.
  const AccountsFile accounts{state.clone_account_list()};
  const AccountGroupsFile groups{state.clone_groups()};
  const bool accounts_alone = state.protection().accounts.load();
  const bool groups_alone = state.protection().groups.load();
  // The references point into this coroutine's frame, which stays alive while the write is awaited
  // below.
  auto write = [&accounts, &groups, accounts_alone, groups_alone]() -> Expected<void, persist::PersistError> {
    auto a = write_file("accounts.json", accounts, accounts.accounts.size(), accounts_alone, "Saved {} accounts to {}");
    auto g =
        write_file("account_groups.json", groups, groups.groups.size(), groups_alone, "Saved {} account groups to {}");
    if (!a) return a;
    return g;
  };
  // The save mutex stays held until this await is over, so the next save copies the lists only
  // after both files have been dealt with.
  co_return co_await rt.blocking(std::move(write));
}

std::string serialize_accounts(const std::vector<Account>& accounts) { return json::to_compact(accounts); }

}  // namespace kestro::accounts
