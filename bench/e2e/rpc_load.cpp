// Load generator for the games' RPC, built from the service's interface file like a game's own
// client: `parallel` runs token calls on N connections at once and prints the calls per second;
// `reconnect` makes connections one after another, each with the connect call and three more, and
// prints the median time of one such connection in microseconds. One line on standard output:
// "<figure>"; an error goes to standard error with status 1.
//
//   kestro-rpc-e2e-load parallel PORT SESSION CONNECTIONS CALLS_EACH
//   kestro-rpc-e2e-load reconnect PORT SESSION CONNECTIONS
//
// With "--gate" first, it waits for one byte on standard input before it connects (the host that
// starts it notes its process first, as a launch does).
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "DodeService.h"

namespace {

using namespace apache::thrift;
using Clock = std::chrono::steady_clock;

struct Client {
  explicit Client(int port) {
    auto socket = std::make_shared<transport::TSocket>("127.0.0.1", port);
    socket->setNoDelay(true);
    transport = std::make_shared<transport::TBufferedTransport>(socket);
    transport->open();
    client = std::make_unique<kestro::dode::DodeServiceClient>(std::make_shared<protocol::TBinaryProtocol>(transport));
  }
  std::shared_ptr<transport::TTransport> transport;
  std::unique_ptr<kestro::dode::DodeServiceClient> client;
};

int parallel(int port, const std::string& session, int connections, int calls) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < connections; ++i) clients.push_back(std::make_unique<Client>(port));
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (auto& c : clients) {
    threads.emplace_back([&, client = c.get()] {
      try {
        std::string token;
        for (int n = 0; n < calls; ++n) client->client->auth_getGameToken(token, session, 1);
        if (token.empty()) failed = true;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "call failed: %s\n", e.what());
        failed = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) return 1;
  std::printf("%.1f\n", static_cast<double>(connections) * calls / seconds);
  return 0;
}

int reconnect(int port, const std::string& session, int connections) {
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(connections));
  for (int i = 0; i < connections; ++i) {
    const auto start = Clock::now();
    Client c(port);
    std::string s;
    c.client->connect(s, "vizoz", "bench", 1, session);
    if (s != session) {
      std::fprintf(stderr, "connect answered %s\n", s.c_str());
      return 1;
    }
    c.client->auth_getGameToken(s, session, 1);
    c.client->settings_get(s, session, "language");
    c.client->updater_isUpdateAvailable(session);
    c.transport->close();
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2), times.end());
  std::printf("%.1f\n", times[times.size() / 2]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args.front() == "--gate") {
    char byte = 0;
    if (::read(0, &byte, 1) != 1) return 1;
    args.erase(args.begin());
  }
  try {
    if (args.size() == 5 && args[0] == "parallel") {
      return parallel(std::stoi(args[1]), args[2], std::stoi(args[3]), std::stoi(args[4]));
    }
    if (args.size() == 4 && args[0] == "reconnect") return reconnect(std::stoi(args[1]), args[2], std::stoi(args[3]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::fprintf(stderr,
               "usage: kestro-rpc-e2e-load [--gate] parallel PORT SESSION CONNECTIONS CALLS_EACH\n"
               "       kestro-rpc-e2e-load [--gate] reconnect PORT SESSION CONNECTIONS\n");
  return 2;
}
