// The peer of the games' RPC in the end-to-end bench: the library's stock threaded server with the
// processor generated from the same interface file, answering the one session given. Prints its
// port on standard output and serves until its standard input closes.
//
//   kestro-rpc-e2e-stock SESSION
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "stock_dode_handler.hpp"

int main(int argc, char** argv) {
  using namespace apache::thrift;
  if (argc != 2) {
    std::fprintf(stderr, "usage: kestro-rpc-e2e-stock SESSION\n");
    return 2;
  }
  auto socket = std::make_shared<transport::TServerSocket>("127.0.0.1", 0);
  server::TThreadedServer server(
      std::make_shared<kestro::dode::DodeServiceProcessor>(std::make_shared<kestro::bench::StockHandler>(argv[1])),
      socket, std::make_shared<transport::TBufferedTransportFactory>(),
      std::make_shared<protocol::TBinaryProtocolFactory>());
  std::thread serving([&] { server.serve(); });
  while (socket->getPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::printf("%d\n", socket->getPort());
  std::fflush(stdout);
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
  server.stop();
  serving.join();
  return 0;
}
