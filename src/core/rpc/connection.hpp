#pragma once

// What the standard and the retro connection handlers share: the connection's identity in the
// log, the socket set-up and the check of the peer's process.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/log.hpp"
#include "core/rpc/rpc_context.hpp"

namespace kestro::rpc {

// The launched instances whose process, or a descendant of it, holds the other end of
// `socket`. Looked at twice when the first look finds none and no start is under way: a start
// may have ended (its process noted) since the first look. Empty for a stranger, and for a game
// whose start is still under way (`start_under_way` then tells so).
std::vector<std::string> identify_peer(int socket, const LaunchedProcesses& processes, bool& start_under_way);

// The first 8 characters of a session id (all of it when shorter), as a log field value.
std::string prefix_of(std::string_view session_id);

// The game token of a session: its token, then "|" and its game account id when it has a
// non-empty one.
std::string game_token_of(const RpcSession& session);

class RpcConnection {
 public:
  // Makes the connection id, reads the peer's address and logs "rpc_client_session_start" (at
  // DEBUG: the end line tells the connection's story at INFO).
  // `instances`: those the peer's process belongs to, as the accept found them.
  RpcConnection(int socket, std::string_view kind_word, const RpcContext& context, std::vector<std::string> instances);

  const std::string& id() const noexcept { return id_; }
  std::string_view kind_word() const noexcept { return kind_word_; }
  const RpcContext& context() const noexcept { return context_; }

  // TCP no-delay on, then blocking mode with the context's idle time-out on reads and writes; a
  // failure is logged ("rpc_stream_config_error") and the connection goes on.
  void configure_stream();

  // The launched instances the peer's process belongs to (itself or as a descendant).
  const std::vector<std::string>& peer_instances() const noexcept { return instances_; }

  // Log fields naming the connection.
  std::vector<log::Field> fields() const;

  // A call answered on the connection; the count goes into its end line.
  void count_call() noexcept { ++calls_; }
  // The session the game announced itself with, shown (by its prefix) in the end line.
  void note_session(std::string_view session_id) { session_prefix_ = prefix_of(session_id); }

  // "rpc_client_session_end" at `level`: the one line a connection leaves at INFO, since a game
  // that calls in a loop must not push every other line out of the rotating log. Carries the
  // `reason`, the `detail` when there is one, the announced session's prefix and the number of
  // calls answered.
  void log_end(log::Level level, std::string_view reason, std::optional<std::string> detail) const;

 private:
  int socket_;
  std::string_view kind_word_;
  const RpcContext& context_;
  std::string id_;
  std::optional<std::string> peer_addr_;
  std::vector<std::string> instances_;
  std::optional<std::string> session_prefix_;
  std::uint64_t calls_ = 0;
};

}  // namespace kestro::rpc
