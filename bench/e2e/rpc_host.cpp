// The launcher's side of the end-to-end RPC bench: the games' RPC server as the launcher runs it
// (the launch state behind it, the peer check, the logging pipeline at its default level with
// the log file in KESTRO_LOG_DIR and the console lines in "console.log" beside it), serving one
// registered game session. It plays the launch too: each line read from standard input holds the
// arguments of one run of the load generator, which it starts as its child, notes as the game's
// process before the child connects, and waits for; the child's figure (or "ERR") is printed as
// one line. Its first line of output is "PORT SESSION".
//
//   kestro-rpc-e2e-host LOAD_GENERATOR
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/instances/game_processes.hpp"
#include "core/log/logging.hpp"
#include "core/rpc/rpc_server.hpp"
#include "core/util/known_folders.hpp"
#include "core/util/uuid.hpp"

extern char** environ;

namespace {

constexpr std::string_view kInstance = "e2e-bench-instance";

// Runs the load generator with `args`, its process noted under the bench's instance while it
// runs; its standard output, or "ERR".
std::string run_load(const std::string& program, const std::vector<std::string>& args,
                     kestro::rpc::LaunchedProcessTable& processes) {
  int gate[2];
  int answer[2];
  if (::pipe2(gate, O_CLOEXEC) != 0 || ::pipe2(answer, O_CLOEXEC) != 0) return "ERR";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, gate[0], 0);
  posix_spawn_file_actions_adddup2(&actions, answer[1], 1);
  std::vector<std::string> all{program, "--gate"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(gate[0]);
  ::close(answer[1]);
  std::string out;
  if (spawned == 0) {
    processes.add(pid, std::string(kInstance));
    (void)::write(gate[1], "g", 1);
    char buffer[256];
    for (ssize_t n; (n = ::read(answer[0], buffer, sizeof buffer)) > 0;)
      out.append(buffer, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    processes.remove_instance(std::string(kInstance));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out = "ERR";
  } else {
    out = "ERR";
  }
  ::close(gate[1]);
  ::close(answer[0]);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  namespace rpc = kestro::rpc;
  if (argc != 2) {
    std::fprintf(stderr, "usage: kestro-rpc-e2e-host LOAD_GENERATOR\n");
    return 2;
  }
  const auto dir = kestro::log::log_dir();
  if (!dir) {
    std::fprintf(stderr, "KESTRO_LOG_DIR is not set\n");
    return 2;
  }
  std::filesystem::create_directories(*dir);
  const int console = ::open((*dir / "console.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  kestro::log::init_logging({.console_fd = console});

  kestro::launch::LauncherState state;
  kestro::instances::LauncherRpcState rpc_state(state);
  rpc::LaunchedProcessTable processes;
  rpc::ClientKeyStore keys(*dir / "client-key");
  rpc::RpcServer server(rpc_state, processes, keys);
  const auto port = server.listener_port(rpc::RpcKind::Standard);
  if (!port) {
    std::fprintf(stderr, "%s\n", port.error().c_str());
    return 1;
  }
  const std::string session_id = kestro::util::uuid_v4();
  state.insert_instance({.instance_id = std::string(kInstance), .game_uid = "vizoz", .account_id = "bench"});
  kestro::launch::RpcSession session;
  session.instance_id = std::string(kInstance);
  session.game_token = "bench-token-0123456789abcdef";
  session.game_account_id = "42";
  session.game_uid = "vizoz";
  session.language = "en";
  session.instance_number = 1;
  state.register_rpc_session(session_id, session, kestro::launch::RpcKind::Standard, *port, false);

  std::cout << *port << ' ' << session_id << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream words(line);
    std::vector<std::string> args;
    for (std::string w; words >> w;) args.push_back(w);
    std::cout << run_load(argv[1], args, processes) << std::endl;
  }
  server.stop();
  return 0;
}
