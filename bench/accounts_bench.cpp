// A player with many game accounts: listing them for the UI, saving both files after a change,
// and merging a backend answer into the stored list. Goals at 20,000 accounts: the listing under
// 20 ms, a save under 100 ms; the merge grows linearly (compare the 5,000, 10,000 and 20,000
// runs).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/accounts/account_commands.hpp"
#include "core/accounts/sync.hpp"
#include "core/runtime/runtime.hpp"
#include "core/util/known_folders.hpp"

namespace {

using kestro::accounts::Account;
using kestro::accounts::AccountsState;

constexpr const char* kGame = "vizoz";

// A realistic account: backend-linked, tagged, grouped, with last-character data.
Account stored_account(std::size_t i) {
  Account a;
  a.id = "5f0c6a1e-0000-4000-8000-" + std::to_string(100000000000 + i);
  a.username = "player_" + std::to_string(i);
  a.nickname = "Alt #" + std::to_string(i);
  a.tags = {"main", "farm", "pvp"};
  a.game_uid = kGame;
  a.is_selected = i % 3 == 0;
  a.last_used_at = 1700000000 + i;
  a.manual_group_id = "group-" + std::to_string(i % 20);
  a.group_order = static_cast<std::uint32_t>(i / 20 + 1);
  a.web_account_id = "web-account-1";
  a.game_account_id = "remote-" + std::to_string(i);
  a.last_character_name = "Hero" + std::to_string(i);
  a.last_character_level = static_cast<std::uint32_t>(i % 100);
  a.last_character_avatar_url = "https://cdn.kestro.example/avatars/" + std::to_string(i) + ".png";
  return a;
}

std::vector<Account> stored_accounts(std::size_t n) {
  std::vector<Account> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(stored_account(i));
  return out;
}

kestro::Runtime& runtime() {
  static kestro::Runtime rt({.workers = 2, .blocking_threads = 2});
  return rt;
}

std::filesystem::path bench_config_dir() {
  static const std::filesystem::path dir = [] {
    auto d = kestro::util::temp_dir() / ("kestro-bench-accounts-" + std::to_string(::getpid()));
    ::setenv("KESTRO_LAUNCHER_CONFIG_DIR", d.c_str(), 1);
    return d;
  }();
  return dir;
}

// What get_accounts costs: the copy under the read lock and the compact JSON answer.
void BM_GetAccounts(benchmark::State& bench) {
  AccountsState state;
  state.write_accounts(
      [&](std::vector<Account>& list) { list = stored_accounts(static_cast<std::size_t>(bench.range(0))); });
  std::size_t bytes = 0;
  for (auto _ : bench) {
    const std::string json = kestro::accounts::serialize_accounts(kestro::accounts::get_accounts(state));
    bytes = json.size();
    benchmark::DoNotOptimize(json.data());
  }
  bench.counters["json_bytes"] = static_cast<double>(bytes);
}

// A whole save: copies of both lists, the pretty text, and the atomic replacement of both
// files with their flushes to disk.
void BM_SaveAccounts(benchmark::State& bench) {
  const auto dir = bench_config_dir();
  AccountsState state;
  state.write_accounts(
      [&](std::vector<Account>& list) { list = stored_accounts(static_cast<std::size_t>(bench.range(0))); });
  for (auto _ : bench) {
    auto saved = runtime().block_on(kestro::accounts::save_accounts(runtime(), state));
    if (!saved) bench.SkipWithError(saved.error().display().c_str());
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// A synchronisation of n stored accounts against n owned and n/10 shared records: half the owned
// records match by backend id, a quarter adopt local accounts by user name, a quarter are new;
// the unmatched backend accounts are removed. The copy of the stored list is part of the time.
void BM_SyncMerge(benchmark::State& bench) {
  const auto n = static_cast<std::size_t>(bench.range(0));
  std::vector<Account> stored = stored_accounts(n);
  for (std::size_t i = n / 2; i < n; ++i) {
    stored[i].web_account_id.reset();
    stored[i].game_account_id.reset();
  }
  std::vector<kestro::session::GameAccountResponse> owned;
  owned.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    kestro::session::GameAccountResponse r;
    if (i < n / 2) {
      r.id = "remote-" + std::to_string(i);
      r.username = "player_" + std::to_string(i);
    } else if (i < n / 2 + n / 4) {
      r.id = "adopted-" + std::to_string(i);
      r.username = "player_" + std::to_string(i);
    } else {
      r.id = "new-" + std::to_string(i);
      r.username = "fresh_" + std::to_string(i);
    }
    r.last_character_level = 10;
    owned.push_back(std::move(r));
  }
  std::vector<kestro::session::SharedGameAccountResponse> shared(n / 10);
  for (std::size_t i = 0; i < shared.size(); ++i) {
    shared[i].game_account_id = "shared-" + std::to_string(i);
    shared[i].owner_web_account_id = "web-account-2";
    shared[i].username = "friend_" + std::to_string(i);
  }
  for (auto _ : bench) {
    std::vector<Account> list = stored;
    kestro::accounts::merge_owned_accounts(list, kGame, "web-account-1", owned);
    kestro::accounts::merge_shared_accounts(list, kGame, "web-account-1", shared);
    benchmark::DoNotOptimize(list.data());
  }
}

}  // namespace

BENCHMARK(BM_GetAccounts)->Name("accounts_get")->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveAccounts)->Name("accounts_save")->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SyncMerge)->Name("accounts_sync")->Arg(5000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);
