// kestro-stand-in-game: a small program that plays a game for the launcher's tests and
// benchmarks. It is started under the program name the launcher picks (copied, or named as the
// game's own program) and reads what to do from "stand-in-game.control" in its working folder,
// one step a line:
//   rpc            connect over DodeService (generated client) and ask for the game token
//   retro          the same over the retro text protocol
//   stdout N       write N bytes to standard output
//   grandchild     start a child that leaves the process group (setsid) and sleeps until killed
//   daemon         the same through a child that exits at once (a double fork): the sleeper's
//                  parent is gone, so it is no longer the stand-in's descendant
//   sleep          sleep until killed, once the record says "asleep" (a game that never
//                  connects: leave out "rpc")
//   sleep-ms N     sleep N milliseconds
//   exit N         exit with code N (after the last step: 0)
// What it saw and got is written to "stand-in-game.record.json" there after every step (at the
// start too when there is none): its arguments, the launcher's environment variables, its open
// descriptors, the RPC answers. Nothing is written before the first step ends: replacing the
// file waits on the file system, and the launch benchmark times the stand-in up to its handshake.
#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "DodeService.h"
#include "tools/raw_connection.hpp"

extern char** environ;

namespace {

constexpr const char* kControlFile = "stand-in-game.control";
constexpr const char* kRecordFile = "stand-in-game.record.json";

nlohmann::json g_record;

void save_record() {
  const std::string tmp = std::string(kRecordFile) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << g_record.dump(2);
  }
  std::rename(tmp.c_str(), kRecordFile);
}

std::string option(const std::vector<std::string>& args, std::string_view name, const char* env_fallback) {
  const std::string prefix = "--" + std::string(name) + "=";
  for (const auto& a : args) {
    if (a.starts_with(prefix)) return a.substr(prefix.size());
  }
  const char* v = env_fallback ? std::getenv(env_fallback) : nullptr;
  return v ? v : "";
}

int int_or(const std::string& text, int fallback) {
  try {
    return text.empty() ? fallback : std::stoi(text);
  } catch (...) {
    return fallback;
  }
}

std::vector<int> open_descriptors() {
  std::vector<int> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return out;
  const int own = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != own) out.push_back(fd);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

void standard_rpc(const std::vector<std::string>& args) {
  const int port = int_or(option(args, "port", "KESTRO_THRIFT_PORT"), 0);
  const std::string hash = option(args, "hash", "KESTRO_RPC_SESSION");
  const std::string game = option(args, "gameName", "KESTRO_GAME_UID");
  const int instance = int_or(option(args, "instanceId", "DODE_INSTANCE_ID"), 0);
  const int game_id = int_or(option({}, "", "KESTRO_GAME_ID"), 0);
  auto& rpc = g_record["rpc"];
  try {
    // Connected by hand: Thrift's own open resolves "127.0.0.1" through the system's resolver,
    // which asks the kernel for every interface address first.
    kestro::tools::RawConnection connection(static_cast<std::uint16_t>(port));
    auto socket = std::make_shared<apache::thrift::transport::TSocket>(::fcntl(connection.fd(), F_DUPFD_CLOEXEC, 0));
    auto transport = std::make_shared<apache::thrift::transport::TBufferedTransport>(socket);
    kestro::dode::DodeServiceClient client(std::make_shared<apache::thrift::protocol::TBinaryProtocol>(transport));
    std::string answer;
    try {
      client.connect(answer, game, "main", instance, hash);
      rpc["connect"] = answer;
    } catch (const std::exception& e) {
      rpc["connect"] = std::string("error: ") + e.what();
    }
    try {
      client.auth_getGameToken(answer, hash, game_id);
      rpc["token"] = answer;
    } catch (const std::exception& e) {
      rpc["token"] = std::string("error: ") + e.what();
    }
    transport->close();
  } catch (const std::exception& e) {
    rpc["error"] = e.what();
  }
}

void retro_rpc() {
  auto& rpc = g_record["rpc"];
  try {
    kestro::tools::RawConnection connection(
        static_cast<std::uint16_t>(int_or(option({}, "", "KESTRO_THRIFT_PORT"), 0)));
    const std::string session = option({}, "", "KESTRO_RPC_SESSION");
    for (const std::string& request : {std::string("connect"), "auth_getGameToken " + session}) {
      connection.send(request + '\0');
      // As long as the launcher keeps a quiet connection: a test that waits for the record
      // bounds its own wait, and the standard step's client waits without a limit too.
      const auto replies = connection.read_retro_replies(1, std::chrono::minutes(10));
      rpc[request.substr(0, request.find(' '))] = replies.empty() ? std::string("(none)") : replies.front();
    }
  } catch (const std::exception& e) {
    rpc["error"] = e.what();
  }
}

void start_grandchild() {
  const pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    while (true) ::pause();
  }
  g_record["grandchild"] = child;
}

void start_daemon() {
  int ends[2];
  if (::pipe(ends) != 0) return;
  const pid_t child = ::fork();
  if (child == 0) {
    const pid_t daemon = ::fork();
    if (daemon == 0) {
      ::close(ends[0]);
      ::close(ends[1]);
      ::setsid();
      while (true) ::pause();
    }
    (void)!::write(ends[1], &daemon, sizeof daemon);
    ::_exit(0);
  }
  ::close(ends[1]);
  pid_t daemon = -1;
  (void)!::read(ends[0], &daemon, sizeof daemon);
  ::close(ends[0]);
  ::waitpid(child, nullptr, 0);
  g_record["daemon"] = daemon;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  g_record["program"] = argv[0];
  g_record["args"] = args;
  g_record["pid"] = ::getpid();
  g_record["pgid"] = ::getpgrp();
  g_record["cwd"] = std::filesystem::current_path().string();
  g_record["fds"] = open_descriptors();
  auto& env = g_record["env"];
  env = nlohmann::json::object();
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (!entry.starts_with("KESTRO_") && !entry.starts_with("DODE_")) continue;
    const auto eq = entry.find('=');
    env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }

  // Read whole first, so that no descriptor of the stand-in's own stays open while it sleeps.
  std::vector<std::string> lines;
  {
    std::ifstream control(kControlFile);
    for (std::string line; std::getline(control, line);) lines.push_back(line);
  }
  if (lines.empty()) save_record();
  for (const std::string& line : lines) {
    std::istringstream words(line);
    std::string step;
    words >> step;
    long long n = 0;
    words >> n;
    if (step == "rpc") {
      standard_rpc(args);
    } else if (step == "retro") {
      retro_rpc();
    } else if (step == "stdout") {
      const std::string block(64 * 1024, 'x');
      for (long long left = n; left > 0; left -= static_cast<long long>(block.size())) {
        std::cout.write(block.data(), static_cast<std::streamsize>(std::min<long long>(left, block.size())));
      }
      std::cout.flush();
      g_record["stdout_written"] = n;
    } else if (step == "grandchild") {
      start_grandchild();
    } else if (step == "daemon") {
      start_daemon();
    } else if (step == "sleep") {
      g_record["asleep"] = true;
      save_record();
      while (true) ::pause();
    } else if (step == "sleep-ms") {
      std::this_thread::sleep_for(std::chrono::milliseconds(n));
    } else if (step == "exit") {
      save_record();
      return static_cast<int>(n);
    }
    save_record();
  }
  return 0;
}
