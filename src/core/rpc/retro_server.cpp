/*
 * Runs one retro connection on a blocking receive loop. Received bytes go through the framer, each
 * complete request is parsed, and the session answers it on the same socket before the next one is
 * taken, so replies keep the order of the requests. Which game is asking is settled by the peer's
 * instances, handed over at the start, and not by what the request claims. A peer without a
 * matching session still gets a reply, with the word "ignored" in place of the value.
 */
#include "core/rpc/retro_server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "core/log/log.hpp"
#include "core/rpc/connection.hpp"
#include "core/rpc/retro_protocol.hpp"
#include "core/rpc/rpc_logging.hpp"
#include "core/util/io_error.hpp"

namespace kestro::rpc {

namespace {

constexpr std::string_view kRetroKind = "retro";
// The port a retro connection reports when its own cannot be read.
constexpr std::uint16_t kRetroFallbackPort = 26657;
constexpr std::size_t kRetroReceiveBuffer = 4096;

std::uint16_t local_port(int socket) {
  sockaddr_storage storage{};
  socklen_t len = sizeof storage;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&storage), &len) != 0) return kRetroFallbackPort;
  if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(storage).sin_port);
  if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(storage).sin6_port);
  return kRetroFallbackPort;
}

// Writes the reply and its NUL whole; the system's error text when it cannot.
Expected<void, std::string> send_reply(int socket, std::string reply) {
  // The NUL joins the text before sending, so the loop below covers the terminator too and a short
  // send cannot lose it.
  reply.push_back('\0');
  std::size_t sent = 0;
  while (sent < reply.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE would by
    // default end the whole process.
    const ssize_t n = ::send(socket, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(util::os_error_text(errno));
    }
    sent += static_cast<std::size_t>(n);
  }
  return {};
}

class RetroSession {
 public:
  RetroSession(int socket, RpcConnection& connection)
      : socket_(socket), connection_(connection), port_(local_port(socket)) {}

  // Handles one request completely; an error text ends the connection.
  Expected<void, std::string> handle(const RetroRequest& request) {
    std::vector<log::Field> fields{{"command", request.command}};
    // Only a prefix of the session id goes into the log, and the argument is checked first because
    // the game may send the command alone.
    if (request.command == "auth_getGameToken" && !request.args.empty()) {
      fields.push_back({"session_prefix", prefix_of(request.args.front())});
    }
    fields.push_back({"port", std::to_string(port_)});
    KLOG_EVENT(log::Level::Debug, kRpcServiceTarget, (std::move(fields)), "rpc_retro_command");
    connection_.count_call();

    if (request.command == "connect") return handle_connect();
    if (request.command == "auth_getGameToken") {
      return handle_auth(request.args.empty() ? std::string() : request.args.front());
    }
    if (request.command == "getClientKey") return handle_client_key();
    // An unknown command counts as handled: it was logged and counted above, and the connection
    // goes on without a reply.
    return {};
  }

 private:
  const RpcContext& context() const { return connection_.context(); }

  // The session of the instance the peer belongs to; every retro game shares the listener's
  // port, so the port alone cannot tell two games apart.
  std::optional<std::string> peer_session() {
    // The first instance with a registered session wins; instances without one are passed over.
    for (const auto& instance : connection_.peer_instances()) {
      if (auto session = context().state.instance_session(instance)) return session;
    }
    return std::nullopt;
  }

  // The request carries no session id that is used: the reply tells the game its own. The session
  // is marked connected before the reply is written, so a failed write leaves the mark in place.
  Expected<void, std::string> handle_connect() {
    if (const auto session = peer_session()) {
      context().state.mark_rpc_connected(*session);
      connection_.note_session(*session);
      if (auto sent = send_reply(socket_, "connect " + *session); !sent) {
        return unexpected("retro connect write failed: " + sent.error());
      }
      return {};
    }
    KLOG_EVENT(log::Level::Warn, kRpcServiceTarget, ({{"port", std::to_string(port_)}}), "rpc_retro_connect_missing");
    if (auto sent = send_reply(socket_, "ignored"); !sent) {
      return unexpected("retro connect ignored write failed: " + sent.error());
    }
    return {};
  }

  Expected<void, std::string> handle_auth(const std::string& session_id) {
    // The word stays unless the lookup below succeeds, so an unknown session, another game's
    // session and a peer without instances all get the same answer.
    std::string token = "ignored";
    const auto& instances = connection_.peer_instances();
    if (!instances.empty()) {
      const auto session = context().state.lookup_rpc_session(session_id);
      // Only the peer's own session: a game never receives another game's token.
      if (session && std::find(instances.begin(), instances.end(), session->instance_id) != instances.end()) {
        token = game_token_of(*session);
      }
    }
    if (token == "ignored") {
      KLOG_EVENT(log::Level::Warn, kRpcServiceTarget,
                 ({{"session_prefix", prefix_of(session_id)}, {"port", std::to_string(port_)}}),
                 "rpc_retro_auth_missing");
    }
    if (auto sent = send_reply(socket_, "auth_getGameToken " + token); !sent) {
      return unexpected("retro auth write failed: " + sent.error());
    }
    return {};
  }

  // The key store is asked only for a peer with at least one instance, so other peers never cause
  // a key to be created.
  Expected<void, std::string> handle_client_key() {
    const std::string key =
        connection_.peer_instances().empty() ? std::string("ignored") : context().client_keys.get_or_create();
    if (auto sent = send_reply(socket_, "setClientKey " + key); !sent) {
      return unexpected("retro client key write failed: " + sent.error());
    }
    return {};
  }

  int socket_;
  RpcConnection& connection_;
  std::uint16_t port_;
};

}  // namespace

Expected<void, std::string> serve_retro_rpc_connection(int socket, const RpcContext& context,
                                                       std::vector<std::string> peer_instances) {
  // Declared first and so destroyed last: the descriptor stays open until the connection and
  // session that use its number are gone, on every return path.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{socket};
  RpcConnection connection(socket, kRetroKind, context, std::move(peer_instances));
  connection.configure_stream();
  RetroSession session(socket, connection);
  RetroFramer framer;
  std::array<char, kRetroReceiveBuffer> buffer;
  while (true) {
    const ssize_t n = ::recv(socket, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string error = util::os_error_text(errno);
      connection.log_end(log::Level::Warn, "read_error", error);
      return unexpected("retro read error: " + error);
    }
    if (n == 0) {
      connection.log_end(log::Level::Info, "eof", std::nullopt);
      return {};
    }
    framer.append(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    // One read may complete several requests, so the framer is drained before the next read.
    // Draining also has to come before the overflow check, since pending bytes include complete
    // requests not yet taken.
    while (auto raw = framer.next()) {
      const auto request = parse_retro_request(*raw);
      if (!request) continue;
      if (auto handled = session.handle(*request); !handled) return handled;
    }
    // Exactly 65536 unterminated bytes are still accepted; 65537 end the connection. This end is
    // logged here and returned as success, so the thread body adds no second warning.
    if (framer.overflowed()) {
      connection.log_end(log::Level::Warn, "overflow",
                         fmt::format("more than {} bytes without a NUL", RetroFramer::kMaxPending));
      return {};
    }
  }
}

void run_retro_rpc_connection(int socket, const RpcContext& context, std::vector<std::string> peer_instances) {
  if (auto served = serve_retro_rpc_connection(socket, context, std::move(peer_instances)); !served) {
    KLOG_WARN(kRpcServiceTarget, "Retro RPC connection error: {}", served.error());
  }
}

}  // namespace kestro::rpc
