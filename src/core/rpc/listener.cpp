#include "core/rpc/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "core/log/log.hpp"
#include "core/rpc/connection.hpp"
#include "core/rpc/peer_process.hpp"
#include "core/rpc/retro_server.hpp"
#include "core/rpc/rpc_logging.hpp"
#include "core/rpc/standard_server.hpp"
#include "core/util/digest.hpp"
#include "core/util/io_error.hpp"

namespace kestro::rpc {

namespace {

constexpr int kListenBacklog = 128;

struct KindTexts {
  std::string_view accept_error;
  std::string_view address_error;
  void (*serve)(int, const RpcContext&, std::vector<std::string>);
};

KindTexts texts_of(RpcKind kind) {
  if (kind == RpcKind::Retro) {
    return {"Retro RPC accept error: {}", "Failed to read retro RPC listener address: {}", &run_retro_rpc_connection};
  }
  return {"Standard RPC accept error: {}", "Failed to read standard RPC listener address: {}",
          &run_standard_rpc_connection};
}

// Errors of one pending connection that accept reports in the listener's place; the next
// connection is unaffected.
bool connection_error(int e) {
  switch (e) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

std::optional<std::string> address_text(const sockaddr_storage& storage) {
  if (storage.ss_family != AF_INET) return std::nullopt;
  const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
  char text[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text)) return std::nullopt;
  return fmt::format("{}:{}", text, ntohs(in.sin_port));
}

}  // namespace

Expected<int, std::string> bind_local_listener(std::uint16_t port, std::string_view kind_word) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return unexpected(fmt::format("Failed to bind {} RPC server: {}", kind_word, util::os_error_text(errno)));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, kListenBacklog) != 0) {
    const int error = errno;
    ::close(fd);
    return unexpected(fmt::format("Failed to bind {} RPC server: {}", kind_word, util::os_error_text(error)));
  }
  if (const int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    const int error = errno;
    ::close(fd);
    return unexpected(
        fmt::format("Failed to set non-blocking {} RPC listener: {}", kind_word, util::os_error_text(error)));
  }
  return fd;
}

Expected<std::uint64_t, std::string> ConnectionSet::enter(int socket_handle,
                                                          const std::vector<std::string>& instances) {
  std::lock_guard lock(mu_);
  const auto refuse = [&](std::string why) -> Expected<std::uint64_t, std::string> {
    ::close(socket_handle);
    return unexpected(std::move(why));
  };
  if (stopping_) return refuse({});
  bool reserved = !instances.empty();
  for (const std::string& instance : instances) {
    const auto it = per_instance_.find(instance);
    const Held held = it == per_instance_.end() ? Held{} : it->second;
    if (held.all >= kMaxPerInstance) {
      return refuse(fmt::format("more than {} connections of one game", kMaxPerInstance));
    }
    reserved = reserved && held.reserved < kReservedPerInstance;
  }
  if (!reserved && unreserved_ >= limit_) return refuse(fmt::format("more than {} connections", limit_));
  const std::uint64_t id = next_id_++;
  entries_.emplace(id, Entry{socket_handle, instances, reserved});
  for (const std::string& instance : instances) {
    Held& held = per_instance_[instance];
    ++held.all;
    if (reserved) ++held.reserved;
  }
  if (!reserved) ++unreserved_;
  return id;
}

void ConnectionSet::leave(std::uint64_t id) {
  std::lock_guard lock(mu_);
  if (const auto it = entries_.find(id); it != entries_.end()) {
    const Entry& entry = it->second;
    ::close(entry.handle);
    for (const std::string& instance : entry.instances) {
      const auto held = per_instance_.find(instance);
      if (held == per_instance_.end()) continue;
      --held->second.all;
      if (entry.reserved) --held->second.reserved;
      if (held->second.all == 0) per_instance_.erase(held);
    }
    if (!entry.reserved) --unreserved_;
    entries_.erase(it);
  }
  changed_.notify_all();
}

std::size_t ConnectionSet::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::size_t ConnectionSet::held_by(const std::string& instance) const {
  std::lock_guard lock(mu_);
  const auto it = per_instance_.find(instance);
  return it == per_instance_.end() ? 0 : it->second.all;
}

void ConnectionSet::stop() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  for (const auto& [id, entry] : entries_) ::shutdown(entry.handle, SHUT_RDWR);
  changed_.notify_all();
  changed_.wait(lock, [&] { return entries_.empty(); });
}

struct RpcListener::Shared {
  Shared(RpcKind k, const RpcContext& c, int l, std::uint16_t p, std::function<void(std::uint16_t)> e)
      : kind(k), context(c), listener(l), port(p), on_loop_error(std::move(e)) {}

  // A game's connection taken in by the accept loop, to be served by the thread that took it.
  struct Admitted {
    int socket;
    std::uint64_t id;
    std::vector<std::string> instances;
  };

  RpcKind kind;
  RpcContext context;
  int listener;
  std::uint16_t port;
  std::function<void(std::uint16_t)> on_loop_error;
  ConnectionSet connections{ConnectionSet::kMaxConnections};
  ConnectionSet waiting{ConnectionSet::kMaxWaiting};
  std::atomic<bool> accepting{true};

  // The accept loop runs on a pool of threads: one leads (accepts), the others are parked until
  // the lead is free. The thread that accepts a game's connection hands the lead on and serves
  // the connection itself, so a new connection waits neither for a thread to be made nor for one
  // to wake, and a thread that served goes back to the pool instead of ending.
  std::mutex pool_mu;
  std::condition_variable pool_changed;
  bool lead_taken = false;
  bool loop_ended = false;
  std::size_t threads = 0;
  std::size_t parked = 0;

  // Starts one more thread of the pool; why not when none can be made.
  std::optional<std::string> add_thread(const std::shared_ptr<Shared>& self);
  void run_pool_thread(const std::shared_ptr<Shared>& self);
  // Accepts until a game's connection is admitted, or until the loop ends (stopped, or accept
  // failed: `error` then holds why).
  std::optional<Admitted> lead(const std::shared_ptr<Shared>& self, std::optional<std::string>& error);
  // Gives the lead up; to a new thread when none is parked. Why not (the lead kept) when none can
  // be made.
  std::optional<std::string> hand_lead_on(const std::shared_ptr<Shared>& self);
  void end_loop(const std::optional<std::string>& error);
  // Lets the connection wait, on a thread of its own, for the starts under way; then served or
  // closed as its peer turns out.
  void wait_for_peer(const std::shared_ptr<Shared>& self, int socket, std::vector<log::Field> fields);
  // Takes a connection into `set`, counted for `instances` (closed, and the refusal logged, when
  // there is no place for it).
  std::optional<std::uint64_t> enter(ConnectionSet& set, int socket, std::vector<log::Field>& fields,
                                     const std::vector<std::string>& instances = {});
  void reject(int socket, std::vector<log::Field> fields);
  void serve(Admitted admitted);
};

namespace {

// Runs `body` on a detached thread; false (and the failure logged) when none can be made. Only
// that connection is lost then; the loop goes on.
template <class F>
bool start_thread(F&& body, std::vector<log::Field> fields) {
  try {
    std::thread(std::forward<F>(body)).detach();
    return true;
  } catch (const std::system_error& e) {
    fields.push_back({"error", e.what()});
    KLOG_EVENT(log::Level::Warn, kRpcServiceTarget, (std::move(fields)), "rpc_connection_thread_error");
    return false;
  }
}

}  // namespace

std::optional<std::uint64_t> RpcListener::Shared::enter(ConnectionSet& set, int socket, std::vector<log::Field>& fields,
                                                        const std::vector<std::string>& instances) {
  const int handle = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
  if (handle < 0) {
    fields.push_back({"error", util::os_error_text(errno)});
    KLOG_EVENT(log::Level::Warn, kRpcServiceTarget, (fields), "rpc_connection_refused");
    ::close(socket);
    return std::nullopt;
  }
  auto id = set.enter(handle, instances);
  if (id) return *id;
  // Logged before the peer sees the close, so that the record of a refusal never trails it.
  if (!id.error().empty()) {
    fields.push_back({"error", std::move(id.error())});
    KLOG_EVENT(log::Level::Warn, kRpcServiceTarget, (fields), "rpc_connection_refused");
  }
  ::close(socket);
  return std::nullopt;
}

void RpcListener::Shared::reject(int socket, std::vector<log::Field> fields) {
  KLOG_EVENT(log::Level::Warn, kRpcServiceTarget, (std::move(fields)), "rpc_peer_rejected");
  ::close(socket);
}

void RpcListener::Shared::serve(Admitted admitted) {
  texts_of(kind).serve(admitted.socket, context, std::move(admitted.instances));
  // The stop waits for the connections, not for their detached threads to end.
  util::release_thread_crypto_state();
  connections.leave(admitted.id);
}

void RpcListener::Shared::wait_for_peer(const std::shared_ptr<Shared>& self, int socket,
                                        std::vector<log::Field> fields) {
  const auto id = enter(waiting, socket, fields);
  if (!id) return;
  auto check = [self, socket, id = *id, fields]() mutable {
    self->context.processes.wait_for_starts(kStartWait);
    auto instances = peer_instances(socket, self->context.processes.launched_processes());
    if (instances.empty()) {
      self->waiting.leave(id);
      self->reject(socket, std::move(fields));
      return;
    }
    // Counted among the games' connections before it leaves the waiting ones, so that a stop
    // meanwhile sees it in one of the two.
    const auto served = self->enter(self->connections, socket, fields, instances);
    self->waiting.leave(id);
    if (!served) return;
    self->serve({socket, *served, std::move(instances)});
  };
  if (!start_thread(std::move(check), fields)) {
    waiting.leave(*id);
    ::close(socket);
  }
}

std::optional<RpcListener::Shared::Admitted> RpcListener::Shared::lead(const std::shared_ptr<Shared>& self,
                                                                       std::optional<std::string>& error) {
  const KindTexts texts = texts_of(kind);
  const std::string word(kind_word(kind));
  while (!connections.stopping()) {
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    const int socket = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (socket < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        pollfd pending{listener, POLLIN, 0};
        ::poll(&pending, 1, static_cast<int>(RpcListener::kIdlePoll.count()));
      } else if (!connection_error(e)) {
        error = fmt::format(fmt::runtime(texts.accept_error), util::os_error_text(e));
        return std::nullopt;
      }
      continue;
    }
    std::vector<log::Field> fields{{"rpc_kind", word}, {"port", std::to_string(port)}};
    if (const auto addr = address_text(peer)) fields.push_back({"peer_addr", *addr});
    // A game that reconnects for every call must not flood the log: the connection's own end line
    // is its INFO line.
    KLOG_EVENT(log::Level::Debug, kRpcServiceTarget, (fields), "rpc_client_connected");

    // Peers are told apart by the sockets their processes hold, a look through /proc: done here
    // once per connection, so that a stranger costs no thread at all.
    bool start_under_way = false;
    auto instances = identify_peer(socket, context.processes, start_under_way);
    if (!instances.empty()) {
      if (const auto id = enter(connections, socket, fields, instances)) {
        auto failed = hand_lead_on(self);
        if (!failed) return Admitted{socket, *id, std::move(instances)};
        // Only this connection is lost; the loop goes on.
        fields.push_back({"error", std::move(*failed)});
        KLOG_EVENT(log::Level::Warn, kRpcServiceTarget, (std::move(fields)), "rpc_connection_thread_error");
        connections.leave(*id);
        ::close(socket);
      }
    } else if (start_under_way) {
      wait_for_peer(self, socket, std::move(fields));
    } else {
      reject(socket, std::move(fields));
    }
  }
  return std::nullopt;
}

std::optional<std::string> RpcListener::Shared::add_thread(const std::shared_ptr<Shared>& self) {
  {
    std::lock_guard lock(pool_mu);
    ++threads;
  }
  try {
    std::thread([self] { self->run_pool_thread(self); }).detach();
    return std::nullopt;
  } catch (const std::system_error& e) {
    std::lock_guard lock(pool_mu);
    --threads;
    pool_changed.notify_all();
    return e.what();
  }
}

std::optional<std::string> RpcListener::Shared::hand_lead_on(const std::shared_ptr<Shared>& self) {
  {
    std::lock_guard lock(pool_mu);
    if (parked > 0) {
      lead_taken = false;
      pool_changed.notify_one();
      return std::nullopt;
    }
  }
  // The new thread waits for the lead, which is kept until it exists: were it given up first, a
  // failed start would leave no one accepting.
  if (auto failed = add_thread(self)) return failed;
  std::lock_guard lock(pool_mu);
  lead_taken = false;
  pool_changed.notify_one();
  return std::nullopt;
}

void RpcListener::Shared::end_loop(const std::optional<std::string>& error) {
  ::close(listener);
  accepting = false;
  {
    std::lock_guard lock(pool_mu);
    loop_ended = true;
    pool_changed.notify_all();
  }
  if (error) {
    log_rpc_event(kind, port, *error, "run");
    if (on_loop_error) on_loop_error(port);
  }
}

namespace {
// The listener whose pool the calling thread belongs to, so that a stop from inside the pool (a
// failed loop letting its listener go) does not wait for its own thread.
thread_local const RpcListener::Shared* t_pool_of = nullptr;
}  // namespace

void RpcListener::Shared::run_pool_thread(const std::shared_ptr<Shared>& self) {
  t_pool_of = this;
  std::unique_lock lock(pool_mu);
  while (parked < kMaxParkedThreads) {
    ++parked;
    pool_changed.wait(lock, [&] { return loop_ended || !lead_taken; });
    --parked;
    if (loop_ended) break;
    lead_taken = true;
    lock.unlock();
    std::optional<std::string> error;
    auto admitted = lead(self, error);
    if (!admitted) {
      end_loop(error);
      lock.lock();
      break;
    }
    serve(std::move(*admitted));
    lock.lock();
  }
  --threads;
  pool_changed.notify_all();
}

Expected<std::shared_ptr<RpcListener>, std::string> RpcListener::start(
    RpcKind kind, const RpcContext& context, std::function<void(std::uint16_t)> on_loop_error) {
  const std::string_view word = kind_word(kind);
  const auto fail = [&](std::string text) -> Expected<std::shared_ptr<RpcListener>, std::string> {
    log_rpc_event(kind, std::nullopt, text, "start");
    return unexpected(std::move(text));
  };
  auto bound = bind_local_listener(0, word);
  if (!bound) return fail(std::move(bound.error()));
  sockaddr_in address{};
  socklen_t len = sizeof address;
  if (::getsockname(*bound, reinterpret_cast<sockaddr*>(&address), &len) != 0) {
    const int e = errno;
    ::close(*bound);
    return fail(fmt::format(fmt::runtime(texts_of(kind).address_error), util::os_error_text(e)));
  }
  const std::uint16_t port = ntohs(address.sin_port);
  KLOG_EVENT(
      log::Level::Info, kRpcServiceTarget,
      ({{"rpc_kind", std::string(word)}, {"port", std::to_string(port)}, {"addr", fmt::format("127.0.0.1:{}", port)}}),
      "rpc_server_listening");

  auto shared = std::make_shared<Shared>(kind, context, *bound, port, std::move(on_loop_error));
  if (auto failed = shared->add_thread(shared)) {
    ::close(shared->listener);
    return fail(fmt::format("Failed to start {} RPC accept loop: {}", word, *failed));
  }
  return std::shared_ptr<RpcListener>(new RpcListener(std::move(shared)));
}

RpcListener::RpcListener(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

RpcListener::~RpcListener() { stop(); }

RpcKind RpcListener::kind() const noexcept { return shared_->kind; }
std::uint16_t RpcListener::port() const noexcept { return shared_->port; }
bool RpcListener::accepting() const noexcept { return shared_->accepting; }
std::size_t RpcListener::connections() const { return shared_->connections.size() + shared_->waiting.size(); }

void RpcListener::stop() {
  shared_->waiting.stop();
  shared_->connections.stop();
  // The leader sees the stop within one idle poll and ends the loop, which ends the parked.
  const std::size_t own = t_pool_of == shared_.get() ? 1 : 0;
  std::unique_lock lock(shared_->pool_mu);
  shared_->pool_changed.wait(lock, [&] { return shared_->threads <= own; });
}

}  // namespace kestro::rpc
