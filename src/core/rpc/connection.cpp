/*
 * Ties a socket to the launched instances that own its peer process, sets the socket's options,
 * and logs the start and end of a connection. The instances found by identify_peer are what the
 * RpcConnection constructor takes and keeps. The connection then gathers a call count and a
 * session prefix, and log_end copies both into the end line, so it belongs after the last call.
 * RpcConnection works on the descriptor it is given but does not close it.
 */
#include "core/rpc/connection.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include "core/rpc/rpc_logging.hpp"
#include "core/util/io_error.hpp"
#include "core/util/uuid.hpp"

namespace kestro::rpc {

namespace {

// Only IPv4 and IPv6 peers get a text; a failed lookup or any other address family gives nullopt,
// and fields() then leaves "peer_addr" out. Ports arrive in network byte order, hence ntohs.
std::optional<std::string> peer_address(int socket) {
  sockaddr_storage storage{};
  socklen_t len = sizeof storage;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&storage), &len) != 0) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
    if (!::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text)) return std::nullopt;
    return fmt::format("{}:{}", text, ntohs(in.sin_port));
  }
  if (storage.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
    if (!::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text)) return std::nullopt;
    // The brackets keep the port apart from the colons of the address itself: "[::1]:5000".
    return fmt::format("[{}]:{}", text, ntohs(in6.sin6_port));
  }
  return std::nullopt;
}

}  // namespace

std::string prefix_of(std::string_view session_id) { return std::string(session_id.substr(0, 8)); }

std::string game_token_of(const RpcSession& session) {
  if (session.game_account_id && !session.game_account_id->empty()) {
    return session.game_token + "|" + *session.game_account_id;
  }
  return session.game_token;
}

std::vector<std::string> identify_peer(int socket, const LaunchedProcesses& processes, bool& start_under_way) {
  // Written before the early return, so a value left by the caller cannot survive a successful
  // first look.
  start_under_way = false;
  auto instances = peer_instances(socket, processes.launched_processes());
  if (!instances.empty()) return instances;
  // Asked between the two looks, with no time to wait. Were it asked after the second look, a
  // start that ended in between would show as neither an instance nor a start under way.
  start_under_way = processes.wait_for_starts(std::chrono::milliseconds(0));
  if (start_under_way) return instances;
  return peer_instances(socket, processes.launched_processes());
}

RpcConnection::RpcConnection(int socket, std::string_view kind_word, const RpcContext& context,
                             std::vector<std::string> instances)
    : socket_(socket),
      kind_word_(kind_word),
      context_(context),
      id_(util::uuid_v4()),
      peer_addr_(peer_address(socket)),
      instances_(std::move(instances)) {
  KLOG_EVENT(log::Level::Debug, kRpcServiceTarget, (fields()), "rpc_client_session_start");
}

void RpcConnection::log_end(log::Level level, std::string_view reason, std::optional<std::string> detail) const {
  // Tested first so that a disabled level costs no field copies.
  if (!log::enabled(level, kRpcServiceTarget)) return;
  auto out = fields();
  out.push_back({"reason", std::string(reason)});
  if (detail) out.push_back({"detail", std::move(*detail)});
  if (session_prefix_) out.push_back({"session_prefix", *session_prefix_});
  out.push_back({"calls", std::to_string(calls_)});
  log::emit(log::Event{level, kRpcServiceTarget, __FILE__, __LINE__, "rpc_client_session_end", std::move(out)});
}

std::vector<log::Field> RpcConnection::fields() const {
  std::vector<log::Field> out{{"rpc_kind", std::string(kind_word_)}, {"connection_id", id_}};
  if (peer_addr_) out.push_back({"peer_addr", *peer_addr_});
  return out;
}

void RpcConnection::configure_stream() {
  const int on = 1;
  const auto idle_ms = context_.idle_timeout.count();
  // Splits milliseconds into whole seconds and the rest in microseconds: 1500 ms gives 1 s and
  // 500000 us. For these socket options a zero timeval means no time-out.
  const timeval idle{static_cast<time_t>(idle_ms / 1000), static_cast<suseconds_t>((idle_ms % 1000) * 1000)};
  int error = 0;
  // The chain stops at the first call that fails, so errno still belongs to that call when it is
  // saved. F_SETFL is only issued when O_NONBLOCK is set, and keeps the other flags.
  if (::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
      ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle) != 0 ||
      ::setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof idle) != 0) {
    error = errno;
  } else if (const int flags = ::fcntl(socket_, F_GETFL);
             flags < 0 || ((flags & O_NONBLOCK) != 0 && ::fcntl(socket_, F_SETFL, flags & ~O_NONBLOCK) != 0)) {
    error = errno;
  }
  if (error != 0) {
    KLOG_EVENT(log::Level::Warn, kRpcServiceTarget,
               ({{"rpc_kind", std::string(kind_word_)}, {"connection_id", id_}, {"error", util::os_error_text(error)}}),
               "rpc_stream_config_error");
  }
}

}  // namespace kestro::rpc
