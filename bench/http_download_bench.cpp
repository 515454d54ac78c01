// Downloading a 512 MiB body over loopback HTTPS through the shared HTTP client, against the curl
// command-line tool fetching the same URL from the same server in the same run, the two taking
// turns. Goal: at least 0.9 of curl's throughput (median time ratio ours/reference <= 1.11).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/net/http_client.hpp"
#include "core/runtime/runtime.hpp"
#include "core/util/known_folders.hpp"
#include "core/util/uuid.hpp"
#include "paired.hpp"
#include "platform/child_env.hpp"
#include "support/loopback_server.hpp"
#include "support/test_ca.hpp"

namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kBodySize = 512ull << 20;

// One HTTPS server for both sides, and the test CA as a file for curl.
struct Fixture {
  Fixture() : server(kestro::test::LoopbackServer::Tls::On) {
    kestro::test::Reply big;
    big.generated_body = kBodySize;
    server.route("GET", "/big.bin", big);
    ca_file = kestro::util::temp_dir() / ("kestro-bench-ca-" + kestro::util::uuid_v4() + ".pem");
    std::ofstream(ca_file) << kestro::test::test_certificates().ca_pem;
    kestro::net::set_test_ca_bundle(kestro::test::test_certificates().ca_pem);
    ::setenv("KESTRO_LAUNCHER_HTTP_ALLOWED_HOSTS", "127.0.0.1", 1);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove(ca_file, ec);
  }
  kestro::test::LoopbackServer server;
  fs::path ca_file;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

kestro::Task<std::uint64_t> download(kestro::net::HttpClient client, std::string url) {
  auto response = co_await kestro::net::send_with_retry(std::move(client), std::move(url));
  if (!response) co_return 0;
  std::uint64_t total = 0;
  std::string chunk;
  for (;;) {
    auto more = co_await response->read_chunk(chunk);
    if (!more || !*more) break;
    total += chunk.size();
  }
  co_return total;
}

// Each side fetches the body six times, taking turns at going first.
void BM_HttpsDownload512MiB(benchmark::State& state) {
  const std::string url = fixture().server.url("/big.bin");
  kestro::Runtime rt(kestro::Runtime::Options{2, 2});
  const kestro::net::HttpClient client = kestro::net::build_http_client();

  const std::string ca = fixture().ca_file.string();
  std::vector<std::string> env = kestro::platform::child_environment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {"curl", "-s", "-f", "--noproxy", "*", "--cacert", ca, "-o", "/dev/null", url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  kestro::bench::run_paired(
      state, 6, [&] { return rt.block_on(download(client, url)) == kBodySize; },
      [&] {
        pid_t pid = 0;
        int status = 0;
        return posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), envp.data()) == 0 &&
               waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
      });
  posix_spawn_file_actions_destroy(&actions);
  state.SetBytesProcessed(static_cast<std::int64_t>(kBodySize));
}
BENCHMARK(BM_HttpsDownload512MiB)
    ->Name("HttpsDownload512MiB/paired")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace
