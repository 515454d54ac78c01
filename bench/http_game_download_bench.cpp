// Game downloads through download_game from a loopback HTTPS content repository, against command
// line tools fetching the same objects from the same server in the same run, taking turns:
//   - one 1 GiB object, against `curl -o` to a file followed by `sha1sum` (we hash while the body
//     arrives; goal ratio ours/reference <= 1.0), with the peak resident memory the download adds
//     (goal: under 64 MiB);
//   - 2,000 objects of 64 KiB with eight transfers at once, against `aria2c -j8` checking the
//     same SHA-1 digests (goal ratio <= 1.0).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/catalog/repo_state.hpp"
#include "core/gamefiles/download_manager.hpp"
#include "core/net/transport.hpp"
#include "core/settings/settings.hpp"
#include "core/settings/settings_store.hpp"
#include "paired.hpp"
#include "support/app_harness.hpp"
#include "support/fake_content_repository.hpp"
#include "support/sandbox.hpp"
#include "support/test_ca.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr std::uint64_t kBigSize = 1ull << 30;
constexpr int kSmallCount = 2000;
constexpr std::size_t kSmallSize = 64 << 10;

// Serves both download benchmarks from one server and one app. Members are destroyed in reverse
// order, so the app goes first, then the content server it talks to, and last the sandbox folder.
struct GameDownloadFixture {
  GameDownloadFixture() : content(kestro::test::LoopbackServer::Tls::On) {
    // The aria2c command line has no switch against proxies, unlike curl's --noproxy, so the
    // variables are cleared here.
    for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"}) sandbox.env().unset(v);
    sandbox.env().set("KESTRO_LAUNCHER_HTTP_ALLOWED_HOSTS", "127.0.0.1");
    sandbox.env().set("KESTRO_LAUNCHER_CONTENT_URL", content.root());
    kestro::net::set_test_ca_bundle(kestro::test::test_certificates().ca_pem);
    ca_file = sandbox.root() / "ca.pem";
    std::ofstream(ca_file) << kestro::test::test_certificates().ca_pem;

    big_hash = content.add_generated_object("big", kBigSize);
    content.add_manifest(
        "big", "windows", "1.0",
        nlohmann::json{{"base", {{"files", {{"big.bin", {{"hash", big_hash}, {"size", kBigSize}}}}}}}}.dump());
    nlohmann::json files = nlohmann::json::object();
    std::ofstream list(sandbox.root() / "aria2.txt");
    // One loop fills both the manifest and the aria2c list, so both sides fetch the same objects
    // and check the same digests.
    for (int i = 0; i < kSmallCount; ++i) {
      const std::string hash = content.add_file("many", kestro::test::pattern_bytes(i * 7919ull, kSmallSize));
      const std::string name = "f" + std::to_string(i) + ".bin";
      files[name] = {{"hash", hash}, {"size", kSmallSize}};
      // In an aria2c input file the indented lines are options of the address above them. The
      // stream is flushed when it closes at the end of the constructor, before aria2c reads the
      // list.
      list << content.server().url(kestro::test::FakeContentRepository::object_path("many", hash)) << "\n  out=" << name
           << "\n  checksum=sha-1=" << hash << "\n";
    }
    content.add_manifest("many", "windows", "1.0", nlohmann::json{{"base", {{"files", files}}}}.dump());

    kestro::settings::Settings s = kestro::settings::settings_default();
    s.install_path = sandbox.root() / "games";
    // Matches the -j8 given to aria2c; a change here needs the same change there.
    s.concurrent_downloads = 8;
    s.max_download_cpu_usage = 100;
    (void)kestro::settings::save_settings_blocking(s);
    // Held by pointer so that the app is made here, after the environment, manifests and settings
    // are in place, and not along with the other members.
    harness = std::make_unique<kestro::test::AppHarness>();
    // The uid and version must match the names and "1.0" under which the manifests were added
    // above.
    std::vector<kestro::catalog::Game> games(2);
    games[0].uid = games[0].name = "big";
    games[1].uid = games[1].name = "many";
    games[0].version = games[1].version = "1.0";
    harness->app().try_state<kestro::catalog::RepoState>()->replace_games(games);
  }

  fs::path games() const { return sandbox.root() / "games"; }

  // download_game from an empty folder, waited for; false when it did not end well.
  bool download(const std::string& uid) {
    std::error_code ec;
    // Clears the last round's copy so that everything is fetched again. This falls inside the
    // timed span, as do the rm commands on the reference side.
    fs::remove_all(games() / uid, ec);
    // Emitted events pile up over the rounds, so success is judged by the growth of the count and
    // not by its value.
    const auto before = completions();
    const auto answer = harness->call(
        "download_game", nlohmann::json{{"gameUid", uid}, {"installPath", (games() / uid).string()}}.dump());
    if (!answer.ok) return false;
    auto& downloads = *harness->app().try_state<kestro::gamefiles::DownloadManager>();
    while (downloads.read_active([&](const auto& active) { return active.contains(uid); })) {
      std::this_thread::sleep_for(2ms);
    }
    // The completion is sent just after the run leaves the active downloads.
    for (int i = 0; i < 5000 && completions() == before; ++i) std::this_thread::sleep_for(2ms);
    // A run that ends without success adds nothing to the count, so it waits out the loop above,
    // 5,000 naps of 2 ms or at least 10 seconds, and then gives false.
    return completions() == before + 1;
  }

  // Counts successful completions only. The payload is matched as text, so a space after the colon
  // in "success":true would make the match fail.
  std::size_t completions() const {
    std::size_t n = 0;
    for (const auto& e : harness->shell().emitted())
      n += e.name == "download-complete" && e.payload.find("\"success\":true") != std::string::npos;
    return n;
  }

  // The commands are joined with &&, so a status of 0 means that each step succeeded.
  bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

  kestro::test::Sandbox sandbox;
  kestro::test::FakeContentRepository content;
  fs::path ca_file;
  std::string big_hash;
  std::unique_ptr<kestro::test::AppHarness> harness;
};

GameDownloadFixture& game_download_fixture() {
  static GameDownloadFixture f;
  return f;
}

// The key includes its colon. For "VmRSS:   12345 kB" strtoull starts after the key, skips the
// blanks and stops at " kB", giving 12345. Without a matching line the result is 0.
std::uint64_t process_status_kib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::strtoull(line.c_str() + std::string_view(key).size(), nullptr, 10);
  }
  return 0;
}

void BM_Download1GiB(benchmark::State& state) {
  GameDownloadFixture& f = game_download_fixture();
  const fs::path out = f.sandbox.root() / "curl" / "big.bin";
  fs::create_directories(out.parent_path());
  const std::string url = f.content.server().url(kestro::test::FakeContentRepository::object_path("big", f.big_hash));
  // sha1sum runs only after a successful fetch and is timed with it, to stand against the hashing
  // on our side. The quotes keep the shell from expanding the * of --noproxy.
  const std::string curl = "rm -f '" + out.string() + "' && curl -s -f --noproxy '*' --cacert '" + f.ca_file.string() +
                           "' -o '" + out.string() + "' '" + url + "' && sha1sum '" + out.string() + "' >/dev/null";
  double peak_added_mib = 0;
  kestro::bench::run_paired(
      state, 3,
      [&] {
        // The high-water mark starts again from what is resident now.
        std::ofstream("/proc/self/clear_refs") << "5";
        // Read after the reset and before the download, as the baseline that is taken off the
        // peak.
        const std::uint64_t resident = process_status_kib("VmRSS:");
        const bool ok = f.download("big");
        // KiB to MiB: a baseline of 102400 and a peak of 143360 give 40. The largest value of the
        // warm-up and the three rounds is kept. curl runs in a process of its own and doesn't
        // count here.
        peak_added_mib = std::max(peak_added_mib, (process_status_kib("VmHWM:") - resident) / 1024.0);
        return ok;
      },
      [&] { return f.shell(curl); });
  state.counters["peak_rss_added_mib"] = peak_added_mib;
  state.SetBytesProcessed(static_cast<std::int64_t>(kBigSize));
}
// run_paired reports its own time, which needs UseManualTime, and one iteration already holds the
// warm-up and all rounds.
BENCHMARK(BM_Download1GiB)
    ->Name("GameDownload1GiB/paired")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

void BM_Download2000Files(benchmark::State& state) {
  GameDownloadFixture& f = game_download_fixture();
  const fs::path dir = f.sandbox.root() / "aria2";
  // The folder is removed first so that every file is fetched anew, and --no-conf keeps a user's
  // own aria2c settings out of the comparison.
  const std::string aria2 = "rm -rf '" + dir.string() + "' && aria2c -q --no-conf -j8 --max-connection-per-server=8 " +
                            "--file-allocation=none --allow-overwrite=true --auto-file-renaming=false " +
                            "--ca-certificate='" + f.ca_file.string() + "' -d '" + dir.string() + "' -i '" +
                            (f.sandbox.root() / "aria2.txt").string() + "'";
  kestro::bench::run_paired(
      state, 3, [&] { return f.download("many"); }, [&] { return f.shell(aria2); });
  // Bytes of one run, 2,000 * 65,536 = 131,072,000, to go with the median time of one run that
  // run_paired sets.
  state.SetBytesProcessed(static_cast<std::int64_t>(kSmallCount * kSmallSize));
}
BENCHMARK(BM_Download2000Files)
    ->Name("GameDownload2000x64KiB/paired")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace
