// A refresh of the game list for a 1,000-game index whose assets are all up to date (no bundle
// asked for), end to end: the index fetched over loopback HTTP and cached, the new-game state,
// the pre-release answer, each game's asset folder, release information, settings and install
// folder checked. Goal: within 5 times the reference, which, in the same rounds, is the floor of
// that work: the same index fetched through the same client and parsed.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>
#include <thread>

#include "core/catalog/refresh_memo.hpp"
#include "core/catalog/repo_state.hpp"
#include "core/catalog/repository_index.hpp"
#include "core/games/refresh.hpp"
#include "core/net/http_client.hpp"
#include "core/runtime/runtime.hpp"
#include "paired.hpp"
#include "support/fake_content_repository.hpp"
#include "support/sandbox.hpp"

namespace {

constexpr int kGames = 1000;

struct RefreshFixture {
  RefreshFixture() {
    sandbox.env().set("KESTRO_LAUNCHER_VAZIZA_URL", repo.index_url());
    sandbox.env().set("KESTRO_LAUNCHER_ASSETS_BASE_URL", repo.root() + "//");
    sandbox.env().set("KESTRO_LAUNCHER_PRERELEASE_URL", repo.pre_release_url());
    sandbox.env().set("KESTRO_LAUNCHER_HTTP_MAX_RETRIES", "1");
    repo.set_pre_release(kestro::test::Reply::with_status(204));
    std::string index = R"({"version":1,"name":"main","games":{)";
    for (int i = 0; i < kGames; ++i) {
      const std::string uid = fmt::format("game-{}", i);
      const std::string bundle = kestro::test::make_tar(
          {{"logo.png", "png " + uid},
           {"release.json",
            fmt::format(R"({{"displayName":"Game {}","news":"{}","style":{{"primaryColor":"#1{:05x}"}}}})", i, uid,
                        i)}});
      const std::string hash = repo.add_file(uid, bundle);
      if (i) index += ',';
      index += fmt::format(
          R"("{0}":{{"name":"Game {1}","order":{1},"gameId":{1},"platforms":{{"windows":{{"main":"1.{1}.0"}}}},)"
          R"("assets":{{"meta":{{"main":"{2}"}}}},"servers":{{"eu":{{"host":"eu{1}.example","port":5555}}}}}})",
          uid, i, hash);
    }
    repo.set_index(index + "}}");
  }

  bool refresh() {
    auto games = rt.block_on(kestro::games::refresh_repository(rt, state));
    return games && games->size() == kGames;
  }
  bool fetch_and_parse() {
    auto parsed = rt.block_on(fetch_index(state.http(), repo.index_url()));
    return parsed == kGames;
  }
  static kestro::Task<std::size_t> fetch_index(kestro::net::HttpClient http, std::string url) {
    auto response = co_await kestro::net::send_with_retry(std::move(http), std::move(url));
    if (!response) co_return 0;
    auto body = co_await response->bytes(64u << 20);
    if (!body) co_return 0;
    auto index = kestro::catalog::parse_vaziza_repository(*body);
    co_return index ? index->games.size() : 0;
  }

  kestro::test::Sandbox sandbox;
  kestro::test::FakeContentRepository repo;
  kestro::Runtime rt{kestro::Runtime::Options{4, 8}};
  kestro::catalog::RepoState state;
};

std::size_t bundle_requests(const kestro::test::LoopbackServer& server) {
  std::size_t n = 0;
  for (const auto& r : server.requests()) n += r.path.find("/hashes/") != std::string::npos ? 1 : 0;
  return n;
}

void BM_GamesRefresh1000(benchmark::State& state) {
  RefreshFixture f;
  // The first refresh fetches and unpacks every bundle; the timed ones find them current. Files
  // as young as the first refresh leaves them are read afresh every time (their times may not
  // show a change yet), so they are left to settle and read once more, as a launcher that runs
  // for a while finds them.
  if (!f.refresh()) return state.SkipWithError("the first refresh failed");
  std::this_thread::sleep_for(kestro::catalog::kSettledAge + std::chrono::seconds(1));
  if (!f.refresh()) return state.SkipWithError("the settled refresh failed");
  const std::size_t before = bundle_requests(f.repo.server());
  kestro::bench::run_paired(
      state, 10, [&] { return f.refresh(); }, [&] { return f.fetch_and_parse(); });
  state.counters["bundle_requests"] = static_cast<double>(bundle_requests(f.repo.server()) - before);
}
BENCHMARK(BM_GamesRefresh1000)
    ->Name("games/refresh_1000_unchanged/paired")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
