// The games' RPC against a stock server of the same interface (the generated processor on the
// library's threaded server), both on loopback in the same run, taking turns: 1,000 token calls
// on one connection, and connections that each make the connect call and three more. Goal: a
// median under 100 µs a call, and no slower than the stock server (median ratio <= 1).
#include <benchmark/benchmark.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>
#include <thrift/transport/TSocket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "DodeService.h"
#include "core/rpc/rpc_server.hpp"
#include "core/util/known_folders.hpp"
#include "core/util/uuid.hpp"
#include "paired.hpp"
#include "stock_dode_handler.hpp"
#include "support/fake_rpc_state.hpp"

namespace {

using namespace apache::thrift;

using kestro::bench::kBenchToken;
using kestro::bench::StockHandler;

// Both servers under test, up together for the whole run and knowing the same session, so that
// either one can answer the same calls.
struct Fixture {
  Fixture() {
    kestro::rpc::RpcSession session;
    session.instance_id = "bench-instance";
    session.game_token = std::string(kBenchToken);
    session.game_account_id = "42";
    session.game_uid = "vizoz";
    session.instance_number = 1;
    state.launch(session_id, session);
    // The clients run in this process, so its own pid is entered under the instance id that the
    // session carries.
    processes.add(::getpid(), "bench-instance");
    ours_port = server.listener_port(kestro::rpc::RpcKind::Standard).value();

    // Port 0 lets the system pick a free port, which is known only once the socket is bound.
    auto socket = std::make_shared<transport::TServerSocket>("127.0.0.1", 0);
    stock = std::make_unique<server::TThreadedServer>(
        std::make_shared<kestro::dode::DodeServiceProcessor>(std::make_shared<StockHandler>(session_id)), socket,
        std::make_shared<transport::TBufferedTransportFactory>(), std::make_shared<protocol::TBinaryProtocolFactory>());
    // serve() binds the socket and then blocks until stop(), so it needs its own thread; the port
    // reads 0 until that thread has bound it, hence the polling below.
    stock_thread = std::thread([this] { stock->serve(); });
    while (socket->getPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stock_port = static_cast<std::uint16_t>(socket->getPort());
  }
  // stop() has to come before join(), as it is what makes serve() return; a thread still joinable
  // when its member is destroyed would end the program.
  ~Fixture() {
    stock->stop();
    stock_thread.join();
    server.stop();
  }

  std::string session_id = kestro::util::uuid_v4();
  kestro::rpc::FakeRpcState state;
  kestro::rpc::LaunchedProcessTable processes;
  kestro::rpc::ClientKeyStore keys{kestro::util::temp_dir() / ("kestro-bench-key-" + kestro::util::uuid_v4())};
  // Holds on to the three members above, so it must stay declared after them: they are then built
  // before it and destroyed after it.
  kestro::rpc::RpcServer server{state, processes, keys};
  std::uint16_t ours_port = 0;
  std::unique_ptr<server::TThreadedServer> stock;
  std::thread stock_thread;
  std::uint16_t stock_port = 0;
};

// Built on the first call and shared by both benchmarks; each calls it before run_paired, so
// starting the servers is not timed.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// One connection, speaking the same buffered transport and binary protocol as the stock server's
// factories. The constructor connects, and open() throws when it cannot.
struct Client {
  explicit Client(std::uint16_t port) {
    auto socket = std::make_shared<transport::TSocket>("127.0.0.1", port);
    transport = std::make_shared<transport::TBufferedTransport>(socket);
    transport->open();
    client = std::make_unique<kestro::dode::DodeServiceClient>(std::make_shared<protocol::TBinaryProtocol>(transport));
  }
  std::shared_ptr<transport::TTransport> transport;
  std::unique_ptr<kestro::dode::DodeServiceClient> client;
};

// Takes a copy because nth_element reorders it. With an even count it gives the upper middle
// value: 1, 2, 3, 4 gives 3.
double median_us(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Runs `calls` on a client of `port`, noting each call's time in µs; false when an answer is wrong.
bool token_calls(std::uint16_t port, int calls, std::vector<double>& times) {
  Client c(port);
  // 42 is the account id of the fixture's session and is also written into the stock handler, so
  // one string checks both servers.
  const std::string expected = std::string(kBenchToken) + "|42";
  std::string token;
  for (int i = 0; i < calls; ++i) {
    const auto start = std::chrono::steady_clock::now();
    c.client->auth_getGameToken(token, fixture().session_id, 1);
    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (token != expected) return false;
  }
  return true;
}

void BM_TokenCalls(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<double> ours, reference;
  // The vectors outlive the rounds and also collect the untimed first run: 11 runs of 1,000 calls
  // give up to 11,000 times a side.
  kestro::bench::run_paired(
      state, 10, [&] { return token_calls(f.ours_port, 1000, ours); },
      [&] { return token_calls(f.stock_port, 1000, reference); });
  state.counters["ours_p50_us"] = median_us(ours);
  state.counters["reference_p50_us"] = median_us(reference);
}
BENCHMARK(BM_TokenCalls)->Name("rpc_token_calls/paired")->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

// Each new connection: connect, then the token, a setting and the update state.
bool new_connections(std::uint16_t port, int connections, std::vector<double>& times) {
  const std::string& sid = fixture().session_id;
  for (int i = 0; i < connections; ++i) {
    const auto start = std::chrono::steady_clock::now();
    // Built inside the timed part, so opening the connection counts.
    Client c(port);
    std::string s;
    c.client->connect(s, "vizoz", "bench", 1, sid);
    if (s != sid) return false;
    c.client->auth_getGameToken(s, sid, 1);
    c.client->settings_get(s, sid, "language");
    c.client->updater_isUpdateAvailable(sid);
    // Closed by hand so that the close is timed too; the destructor would run only after the time
    // is noted.
    c.transport->close();
    // Spreads opening, four calls and closing over the calls: a connection of 800 µs is noted as
    // 200 µs.
    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / 4);
  }
  return true;
}

void BM_NewConnections(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<double> ours, reference;
  kestro::bench::run_paired(
      state, 10, [&] { return new_connections(f.ours_port, 100, ours); },
      [&] { return new_connections(f.stock_port, 100, reference); });
  // A median over connections, each already an average of its four calls, so a single slow call
  // shows only as a quarter of its delay.
  state.counters["ours_p50_us_per_call"] = median_us(ours);
  state.counters["reference_p50_us_per_call"] = median_us(reference);
}
BENCHMARK(BM_NewConnections)
    ->Name("rpc_new_connections/paired")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace
