#include "core/rpc/connection.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "core/rpc/rpc_logging.hpp"
#include "core/util/io_error.hpp"
#include "core/util/uuid.hpp"

namespace kestro::rpc {

namespace {

// How long a connection waits for the process starts under way before its peer counts as a
// stranger; a start takes milliseconds.
constexpr std::chrono::seconds kStartWait{5};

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

RpcConnection::RpcConnection(int socket, std::string_view kind_word, const RpcContext& context)
    : socket_(socket),
      kind_word_(kind_word),
      context_(context),
      id_(util::uuid_v4()),
      peer_addr_(peer_address(socket)) {
  KLOG_EVENT(log::Level::Info, kRpcServiceTarget, (fields()), "rpc_client_session_start");
}

std::vector<log::Field> RpcConnection::fields() const {
  std::vector<log::Field> out{{"rpc_kind", std::string(kind_word_)}, {"connection_id", id_}};
  if (peer_addr_) out.push_back({"peer_addr", *peer_addr_});
  return out;
}

void RpcConnection::configure_stream() {
  const int on = 1;
  int error = 0;
  if (::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    error = errno;
  } else if (const int flags = ::fcntl(socket_, F_GETFL);
             flags < 0 || ::fcntl(socket_, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    error = errno;
  }
  if (error != 0) {
    KLOG_EVENT(log::Level::Warn, kRpcServiceTarget,
               ({{"rpc_kind", std::string(kind_word_)}, {"connection_id", id_}, {"error", util::os_error_text(error)}}),
               "rpc_stream_config_error");
  }
}

const std::vector<std::string>& RpcConnection::peer_instances() {
  if (!instances_.empty()) return instances_;
  instances_ = rpc::peer_instances(socket_, context_.processes.launched_processes());
  if (instances_.empty()) {
    // Looked at again even when no start is under way now: one may have ended since the first look.
    context_.processes.wait_for_starts(kStartWait);
    instances_ = rpc::peer_instances(socket_, context_.processes.launched_processes());
  }
  if (instances_.empty()) {
    KLOG_EVENT(log::Level::Warn, kRpcServiceTarget, (fields()), "rpc_peer_rejected");
  }
  return instances_;
}

}  // namespace kestro::rpc
