#pragma once

// What the standard and the retro connection handlers share: the connection's identity in the
// log, the socket set-up and the check of the peer's process.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/log.hpp"
#include "core/rpc/rpc_context.hpp"

namespace kestro::rpc {

// The first 8 characters of a session id (all of it when shorter), as a log field value.
std::string prefix_of(std::string_view session_id);

// The game token of a session: its token, then "|" and its game account id when it has a
// non-empty one.
std::string game_token_of(const RpcSession& session);

class RpcConnection {
 public:
  // Makes the connection id, reads the peer's address and logs "rpc_client_session_start".
  RpcConnection(int socket, std::string_view kind_word, const RpcContext& context);

  const std::string& id() const noexcept { return id_; }
  std::string_view kind_word() const noexcept { return kind_word_; }
  const RpcContext& context() const noexcept { return context_; }

  // TCP no-delay on, then blocking mode; a failure is logged ("rpc_stream_config_error") and
  // the connection goes on.
  void configure_stream();

  // The launched instances the peer's process belongs to (itself or as a descendant). Empty for
  // a process the launcher did not start, which is logged ("rpc_peer_rejected"); looked at again
  // at the next call. A game may connect before its start has returned and noted its process,
  // so a peer not found is looked for once more after the starts under way have ended.
  const std::vector<std::string>& peer_instances();

  // Log fields naming the connection.
  std::vector<log::Field> fields() const;

 private:
  int socket_;
  std::string_view kind_word_;
  const RpcContext& context_;
  std::string id_;
  std::optional<std::string> peer_addr_;
  std::vector<std::string> instances_;
};

}  // namespace kestro::rpc
