/*
 * Serves one connection of the standard kind: the wire object reads a call, passes it to the
 * service and the loop repeats until a call fails. The service answers from the session named in
 * the call, but only when that session belongs to one of the peer's instances. What it learns is
 * kept in a single cached entry tied to the state's generation, which lookups and connection marks
 * share. Calls that need a session fail without one, while the update and settings queries fall
 * back to fixed defaults.
 */
#include "core/rpc/standard_server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/json/writer.hpp"
#include "core/log/log.hpp"
#include "core/rpc/connection.hpp"
#include "core/rpc/dode_wire.hpp"
#include "core/rpc/rpc_logging.hpp"
#include "core/util/digest.hpp"
#include "core/util/env.hpp"
#include "core/util/io_error.hpp"

namespace kestro::rpc {

namespace {

constexpr std::string_view kStandardKind = "standard";

class StandardService final : public DodeServiceHandler {
 public:
  explicit StandardService(RpcConnection& connection) : connection_(connection) {}

  // The hash is the session id, and the game gets it back as the answer. Ownership is checked
  // first, then the name and instance number must match what the launch registered, and only then
  // is the session marked connected, so a rejected call leaves no mark.
  DodeAnswer<std::string> connect(const std::string& game_name, const std::string&, std::int32_t instance_id,
                                  const std::string& hash) override {
    const auto session = find_rpc_session(hash);
    if (!session) return unexpected(DodeError{});
    if (util::trim_unicode(game_name) != session->game_uid ||
        static_cast<std::int64_t>(instance_id) != static_cast<std::int64_t>(session->instance_number)) {
      KLOG_EVENT(log::Level::Warn, kRpcServiceTarget,
                 ({{"game_name", game_name},
                   {"expected_game_uid", session->game_uid},
                   {"instance_id", std::to_string(instance_id)},
                   {"expected_instance_id", std::to_string(session->instance_number)},
                   {"session_prefix", prefix_of(hash)}}),
                 "rpc_connect_rejected");
      return unexpected(DodeError{});
    }
    // Marking can still fail after a successful lookup, when the session or its instance has gone
    // in between; the game then gets an error.
    if (!mark_connected(hash)) return unexpected(DodeError{});
    connection_.note_session(hash);
    KLOG_EVENT(
        log::Level::Debug, kRpcServiceTarget,
        ({{"game_name", game_name}, {"instance_id", std::to_string(instance_id)}, {"session_prefix", prefix_of(hash)}}),
        "rpc_connect_ok");
    return hash;
  }

  DodeAnswer<std::string> auth_get_game_token(const std::string& game_session, std::int32_t game_id) override {
    return handle_auth_get_game_token(game_session, game_id);
  }

  DodeAnswer<std::string> auth_get_game_token_with_window_id(const std::string& game_session, std::int32_t game_id,
                                                             std::int32_t) override {
    return handle_auth_get_game_token(game_session, game_id);
  }

  DodeAnswer<bool> updater_is_update_available(const std::string& game_session) override {
    const auto session = lookup(game_session);
    // A missing session reads as no update, not as an error.
    return session && session->update_available;
  }

  // Values go back as JSON text: the language is a quoted and escaped string, the port and connect
  // type are bare numbers. Without a session the defaults are "en", 5555 and 0; the port default
  // also serves a session that has no server port. Any other key yields a quoted string holding
  // {}.
  DodeAnswer<std::string> settings_get(const std::string& game_session, const std::string& key) override {
    const auto session = lookup(game_session);
    if (key == "language") {
      if (!session) return std::string("\"en\"");
      json::Writer w;
      w.string_value(session->language);
      return w.take();
    }
    if (key == "connectionPort") {
      return session && session->server_port ? std::to_string(*session->server_port) : std::string("5555");
    }
    if (key == "autoConnectType") return session ? std::to_string(session->auto_connect_type) : std::string("0");
    return std::string("\"{}\"");
  }

  DodeAnswer<void> settings_set(const std::string&, const std::string&, const std::string&) override { return {}; }
  DodeAnswer<std::string> user_info_get(const std::string&) override { return std::string("{}"); }
  void release_restart_on_exit(const std::string&) override {}
  void release_exit_and_repair(const std::string&) override {}
  DodeAnswer<std::string> dode_version_get(const std::string&) override { return std::string("{}"); }
  bool dode_must_update_get(const std::string&) override { return false; }

 private:
  // What the connection last learnt of one session, valid while the state's generation stays
  // the one read before asking: a game calls with its one session over and over, and answering
  // it from here takes no lock shared with the other games' connections.
  struct Known {
    std::uint64_t generation = 0;
    std::string session_id;
    std::optional<RpcSession> session;
    bool marked = false;
  };

  const RpcContext& context() const { return connection_.context(); }

  // Null means the state must be asked: nothing is cached, the entry is for another session id, or
  // the generation has moved. The pointer refers to the cached entry itself, which the next
  // uncached lookup replaces.
  const Known* known(const std::string& session_id) const {
    return known_ && known_->session_id == session_id && known_->generation == context().state.generation() ? &*known_
                                                                                                            : nullptr;
  }

  // The session, when it is the peer's own: nothing for a peer the launcher did not start, and
  // nothing for another game's session (any process can read a game's session id from its
  // command line), as the retro server does.
  std::optional<RpcSession> lookup(const std::string& session_id) {
    if (const Known* k = known(session_id)) return k->session;
    // Read before the state is asked. If a change slips in between, the entry carries the older
    // number and is discarded at the next call; read afterwards, it could pass off old data as
    // current.
    const std::uint64_t generation = context().state.generation();
    std::optional<RpcSession> session;
    const auto& instances = connection_.peer_instances();
    if (!instances.empty()) {
      session = context().state.lookup_rpc_session(session_id);
      if (session && std::find(instances.begin(), instances.end(), session->instance_id) == instances.end()) {
        session.reset();
      }
    }
    // A miss is cached like a hit, so repeated calls with an unknown or foreign session id are
    // also answered from here until the generation moves.
    known_ = Known{generation, session_id, session, false};
    return session;
  }

  // Marks the session connected, once while nothing changes; called after `lookup` found it.
  bool mark_connected(const std::string& session_id) {
    const Known* k = known(session_id);
    if (k && k->marked) return true;
    // Marking may itself move the generation. Say lookup cached at 7 and this call moves it to 8:
    // the entry no longer matches, so the next call looks up and marks again. If that leaves 8
    // unchanged, the call after it returns early above.
    if (!context().state.mark_rpc_connected(session_id)) return false;
    // What `lookup` learnt still holds only if nothing changed since; else the next call asks again.
    if (k) known_->marked = true;
    return true;
  }

  std::optional<RpcSession> find_rpc_session(const std::string& session_id) {
    // A peer without instances is turned away before the lookup, so the missing-session warning is
    // logged only for launched games.
    if (connection_.peer_instances().empty()) return std::nullopt;
    auto session = lookup(session_id);
    if (!session) {
      KLOG_EVENT(log::Level::Warn, kRpcServiceTarget, ({{"session_prefix", prefix_of(session_id)}}),
                 "rpc_session_missing");
    }
    return session;
  }

  DodeAnswer<std::string> handle_auth_get_game_token(const std::string& game_session, std::int32_t game_id) {
    const auto session = find_rpc_session(game_session);
    if (!session) return unexpected(DodeError{});
    std::string token = game_token_of(*session);
    // The token is handed out only once the session is marked connected; asking for a token
    // therefore counts as a connection even if the game never called connect.
    if (!mark_connected(game_session)) return unexpected(DodeError{});
    KLOG_EVENT(log::Level::Debug, kRpcServiceTarget,
               ({{"game_id", std::to_string(game_id)},
                 {"session_prefix", prefix_of(game_session)},
                 {"token_preview", token_preview(token)}}),
               "rpc_auth_ok");
    return token;
  }

  RpcConnection& connection_;
  std::optional<Known> known_;
};

}  // namespace

// Lets log lines be matched to a token without showing it: a 36-byte token gives the first 8 hex
// digits of its hash and "len=36".
std::string token_preview(std::string_view token) {
  if (token.empty()) return "(empty)";
  return fmt::format("sha256:{}... (len={})", util::sha256_hex(token).substr(0, 8), token.size());
}

Expected<void, std::string> serve_standard_rpc_connection(int socket, const RpcContext& context,
                                                          std::vector<std::string> peer_instances) {
  RpcConnection connection(socket, kStandardKind, context, std::move(peer_instances));
  connection.configure_stream();
  // The answers go out through the accepted socket, the reads through a duplicate of it that no
  // child process inherits.
  const int read_handle = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
  if (read_handle < 0) {
    // The error number is saved first because closing the socket may overwrite errno.
    const int error = errno;
    ::close(socket);
    return unexpected(util::os_error_text(error));
  }
  DodeConnection wire(read_handle, socket, context.message_bytes.get());
  StandardService service(connection);
  while (true) {
    const auto served = wire.serve_one(service);
    if (served) {
      connection.count_call();
      KLOG_EVENT(log::Level::Debug, kRpcServiceTarget,
                 ({{"rpc_kind", std::string(kStandardKind)}, {"connection_id", connection.id()}}),
                 "rpc_request_processed");
      continue;
    }
    const WireFailure& failure = served.error();
    // Either kind of failure ends the connection, since no further call is read. A transport
    // failure is only noted as the end, while any other also logs a warning. Both return success,
    // so the thread body warns only when the socket could not be duplicated.
    if (failure.reason == WireFailure::Reason::Transport) {
      connection.log_end(log::Level::Info, "transport",
                         fmt::format("kind={} message={}", failure.kind, failure.message));
      return {};
    }
    KLOG_EVENT(
        log::Level::Warn, kRpcServiceTarget,
        ({{"rpc_kind", std::string(kStandardKind)}, {"connection_id", connection.id()}, {"error", failure.message}}),
        "rpc_request_error");
    connection.log_end(log::Level::Info, "processor", failure.message);
    return {};
  }
}

void run_standard_rpc_connection(int socket, const RpcContext& context, std::vector<std::string> peer_instances) {
  if (auto served = serve_standard_rpc_connection(socket, context, std::move(peer_instances)); !served) {
    KLOG_WARN(kRpcServiceTarget, "Standard RPC connection error: {}", served.error());
  }
}

}  // namespace kestro::rpc
