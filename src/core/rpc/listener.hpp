#pragma once

// The games' RPC listeners: one per kind on 127.0.0.1, on a port the system picks, each with an
// accept loop that checks every connection's peer once and serves the connections of launched
// games (and their descendants) each on a thread of its own, kept in a small pool between
// connections. Any other peer is closed at once: only while a start is under way, when the peer
// may be the game about to be noted, does its connection wait for that start, a short while, on
// a thread of a small bounded set.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/rpc/rpc_context.hpp"
#include "core/util/expected.hpp"

namespace kestro::rpc {

// A bound, listening (backlog 128), non-blocking, close-on-exec socket on 127.0.0.1:`port`, or
// the error text ("Failed to bind {kind} RPC server: ...").
Expected<int, std::string> bind_local_listener(std::uint16_t port, std::string_view kind_word);

// Connections of one listener: each connection thread is counted from its start to its end,
// with a handle of its socket that stop() shuts down, so that stopping can end them and wait.
// A game's connections are counted per launched instance too, so that one game holding many
// cannot leave another without a place for the call that asks for its token.
class ConnectionSet {
 public:
  // Connections of launched games at once, beyond each instance's reserved ones; more are closed
  // as they arrive (a batch starts up to 50 games).
  static constexpr std::size_t kMaxConnections = 256;
  // Connections of one instance (its process and its descendants) at once: a game keeps one or
  // two open and reconnects for a call now and then.
  static constexpr std::size_t kMaxPerInstance = 32;
  // An instance's first connections at once do not count towards kMaxConnections: however many
  // the other games hold, each game gets these.
  static constexpr std::size_t kReservedPerInstance = 4;
  // Connections waiting for a start under way at once, before their peer is known.
  static constexpr std::size_t kMaxWaiting = 32;

  explicit ConnectionSet(std::size_t limit) : limit_(limit) {}

  std::size_t limit() const noexcept { return limit_; }

  // Takes a connection in by a handle of its socket (a duplicate this set owns from here on),
  // counted for each of `instances` (those the peer belongs to; none while it is not known yet):
  // its id, or why not (the handle then closed): the set is full, an instance holds
  // kMaxPerInstance already, or the set is stopping (an empty text).
  Expected<std::uint64_t, std::string> enter(int socket_handle, const std::vector<std::string>& instances = {});
  void leave(std::uint64_t id);
  std::size_t size() const;
  // Connections counted for `instance` now.
  std::size_t held_by(const std::string& instance) const;

  // Shuts every connection's socket down, so its thread sees the end of the stream, and waits
  // until all have left. No connection enters afterwards.
  void stop();
  bool stopping() const noexcept { return stopping_.load(); }

 private:
  struct Entry {
    int handle;
    std::vector<std::string> instances;
    // Within its instances' reserved places: not counted towards the limit.
    bool reserved;
  };
  const std::size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  // What one instance holds: all its connections, and those within its reserved places.
  struct Held {
    std::size_t all = 0;
    std::size_t reserved = 0;
  };
  std::map<std::uint64_t, Entry> entries_;
  std::map<std::string, Held, std::less<>> per_instance_;
  // Entries counted towards the limit.
  std::size_t unreserved_ = 0;
  std::uint64_t next_id_ = 1;
  std::atomic<bool> stopping_{false};
};

// A started listener of one kind with its accept loop, run by a pool of threads (see
// listener.cpp). The loop ends on an accept error (logged as "rpc_server_error" with context
// "run"; `on_loop_error` then runs with the port, and connections already accepted go on) or when
// the listener is stopped, which ends its connections too.
class RpcListener {
 public:
  // How long the accept loop waits when no connection is pending before it looks again (and
  // sees a stop); a connection that arrives meanwhile wakes it at once.
  static constexpr std::chrono::milliseconds kIdlePoll{25};
  // How long a connection whose peer is not known yet waits for the starts under way; a start
  // takes milliseconds.
  static constexpr std::chrono::seconds kStartWait{5};
  // Threads kept parked between connections, beside the one accepting; more end with their
  // connection.
  static constexpr std::size_t kMaxParkedThreads = 4;

  // Binds 127.0.0.1 on a port the system picks, logs "rpc_server_listening" and starts the
  // accept loop. A failure is logged ("rpc_server_error", context "start") and its text returned.
  static Expected<std::shared_ptr<RpcListener>, std::string> start(
      RpcKind kind, const RpcContext& context, std::function<void(std::uint16_t port)> on_loop_error = {});

  RpcListener(const RpcListener&) = delete;
  RpcListener& operator=(const RpcListener&) = delete;
  // Stops.
  ~RpcListener();

  RpcKind kind() const noexcept;
  std::uint16_t port() const noexcept;
  // Whether the accept loop still runs.
  bool accepting() const noexcept;
  // Connections of launched games, and those still waiting for a start under way.
  std::size_t connections() const;

  // Ends the accept loop and every connection, and waits for them.
  void stop();

  struct Shared;

 private:
  explicit RpcListener(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace kestro::rpc
