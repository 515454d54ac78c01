// kestro-demo-network: starts on 127.0.0.1 everything the launcher talks to (see
// support/demo/demo_network.hpp), prints the environment that points a launcher at it, one
// `export NAME=VALUE` a line, then the line "# ready", and runs until it is stopped
// (SIGINT, SIGTERM, or its standard input closing when started with --stop-on-eof).

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "support/build_paths.hpp"
#include "support/demo/demo_network.hpp"

namespace {

constexpr const char* kUsage =
    "Usage: kestro-demo-network [--stop-on-eof] [--fail GAME[:TIMES]]... [--stall GAME]...\n"
    "                          [--stall-headers GAME]... [--accounts N]\n"
    "Serves demo games, sign-in, game accounts, news, server status, an update feed and the telemetry\n"
    "endpoints on 127.0.0.1, prints the launcher's environment as `export NAME=VALUE` lines and runs\n"
    "until it is stopped (Ctrl+C; with --stop-on-eof also when its standard input closes).\n"
    "\n"
    "  --fail GAME[:TIMES]  the larger file of GAME (ember, tide, grove, dune) answers 500 TIMES times\n"
    "                       before it is served (default: always); 5 fail one download, a retry succeeds\n"
    "  --stall GAME         its first answer sends a third of the file, then nothing for two minutes\n"
    "  --stall-headers GAME its first answer sends nothing, not even its headers, for two minutes\n"
    "  --accounts N         the first demo game has N more accounts\n";

// Single quotes keep every character of the value as it is in a POSIX shell.
std::string shell_quoted(std::string_view value) {
  std::string out = "'";
  for (const char c : value) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Waits for SIGINT or SIGTERM, or for the end of standard input when asked to.
void wait_until_stopped(bool stop_on_eof) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  if (!stop_on_eof) {
    int signal = 0;
    sigwait(&stop, &signal);
    return;
  }
  const timespec none{0, 0};
  for (;;) {
    if (sigtimedwait(&stop, nullptr, &none) > 0) return;
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (poll(&in, 1, 200) > 0) {
      char buf[256];
      if (read(STDIN_FILENO, buf, sizeof buf) <= 0) return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool stop_on_eof = false;
  kestro::test::DemoFaults faults;
  std::size_t extra_accounts = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--stop-on-eof") {
      stop_on_eof = true;
      continue;
    }
    if ((arg == "--fail" || arg == "--stall" || arg == "--stall-headers") && i + 1 < argc) {
      std::string game = argv[++i];
      if (arg == "--stall") {
        faults.stalling.insert(game);
        continue;
      }
      if (arg == "--stall-headers") {
        faults.stalling_headers.insert(game);
        continue;
      }
      int times = 1000000;
      if (const auto colon = game.find(':'); colon != std::string::npos) {
        const std::string count = game.substr(colon + 1);
        game.resize(colon);
        if (count.empty() || count.find_first_not_of("0123456789") != std::string::npos || count.size() > 6) {
          std::fprintf(stderr, "kestro-demo-network: --fail wants GAME or GAME:TIMES, not %s\n%s", argv[i], kUsage);
          return 2;
        }
        times = std::stoi(count);
      }
      faults.failing[game] = times;
      continue;
    }
    if (arg == "--accounts" && i + 1 < argc) {
      const std::string_view count = argv[++i];
      const auto [end, error] = std::from_chars(count.data(), count.data() + count.size(), extra_accounts);
      if (error == std::errc() && end == count.data() + count.size()) continue;
      std::fprintf(stderr, "kestro-demo-network: --accounts needs a number, not %s\n", argv[i]);
      return 2;
    }
    std::fprintf(stderr, "kestro-demo-network: unknown option %s\n%s", argv[i], kUsage);
    return 2;
  }
  // The servers' threads inherit the mask, so only sigwait sees the stop signals.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  try {
    kestro::test::DemoNetwork demo(kestro::test::stand_in_game_path(), faults);
    if (extra_accounts > 0) demo.add_accounts(kestro::test::DemoNetwork::games().front().uid, extra_accounts);
    for (const auto& [name, value] : demo.environment()) {
      std::printf("export %s=%s\n", name.c_str(), shell_quoted(value).c_str());
    }
    // A shell comment, so the whole output can be read as a script.
    std::fputs("# ready\n", stdout);
    std::fflush(stdout);
    wait_until_stopped(stop_on_eof);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kestro-demo-network: %s\n", e.what());
    return 1;
  }
  return 0;
}
