#include "core/rpc/peer_process.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

namespace kestro::rpc {

void LaunchedProcessTable::add(pid_t pid, std::string instance_id) {
  std::lock_guard lock(mu_);
  by_pid_[pid] = std::move(instance_id);
}

void LaunchedProcessTable::remove_instance(const std::string& instance_id) {
  std::lock_guard lock(mu_);
  std::erase_if(by_pid_, [&](const auto& entry) { return entry.second == instance_id; });
}

std::vector<LaunchedProcess> LaunchedProcessTable::launched_processes() const {
  std::lock_guard lock(mu_);
  std::vector<LaunchedProcess> out;
  out.reserve(by_pid_.size());
  for (const auto& [pid, instance] : by_pid_) out.push_back({pid, instance});
  return out;
}

namespace {

struct Endpoint {
  std::uint32_t address;  // as stored in memory (network order), the way the TCP table prints it
  std::uint16_t port;     // host order
};

std::optional<Endpoint> endpoint_of(int fd, bool peer) {
  sockaddr_storage storage{};
  socklen_t len = sizeof storage;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len);
  if (rc != 0 || storage.ss_family != AF_INET) return std::nullopt;
  const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
  return Endpoint{in.sin_addr.s_addr, ntohs(in.sin_port)};
}

std::optional<std::uint64_t> parse_hex(std::string_view text) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// "0100007F:C350" (IPv4) or the 32-digit IPv6 form, which counts only as an IPv4-mapped address.
std::optional<Endpoint> parse_table_endpoint(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view address = text.substr(0, colon);
  const auto port = parse_hex(text.substr(colon + 1));
  if (!port || *port > 0xffff) return std::nullopt;
  if (address.size() == 32) {
    // Four words, each printed as the host reads it: ::ffff:a.b.c.d is 0, 0, 0000FFFF, a.b.c.d.
    if (address.substr(0, 16) != "0000000000000000" ||
        (address.substr(16, 8) != "FFFF0000" && address.substr(16, 8) != "0000FFFF")) {
      return std::nullopt;
    }
    address = address.substr(24);
  }
  if (address.size() != 8) return std::nullopt;
  const auto value = parse_hex(address);
  if (!value) return std::nullopt;
  return Endpoint{static_cast<std::uint32_t>(*value), static_cast<std::uint16_t>(*port)};
}

bool same(const Endpoint& a, const Endpoint& b) { return a.address == b.address && a.port == b.port; }

// The inode of the socket whose local end is `local` and remote end `remote`, from one of the
// kernel's TCP tables.
std::optional<unsigned long> socket_inode(const char* table, const Endpoint& local, const Endpoint& remote) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::vector<std::string_view> columns;
    std::string_view rest(line);
    while (!rest.empty()) {
      const auto start = rest.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const auto end = rest.find(' ');
      columns.push_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end);
    }
    if (columns.size() < 10) continue;
    const auto l = parse_table_endpoint(columns[1]);
    const auto r = parse_table_endpoint(columns[2]);
    if (!l || !r || !same(*l, local) || !same(*r, remote)) continue;
    unsigned long inode = 0;
    const auto [end, ec] = std::from_chars(columns[9].data(), columns[9].data() + columns[9].size(), inode);
    if (ec == std::errc{} && inode != 0) return inode;
  }
  return std::nullopt;
}

// A socket-diagnostics socket kept by the thread that asks, since the accept loop asks once per
// connection and making the socket costs as much as the question.
class DiagSocket {
 public:
  DiagSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
  DiagSocket(const DiagSocket&) = delete;
  DiagSocket& operator=(const DiagSocket&) = delete;
  ~DiagSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const noexcept { return fd_; }
  std::uint32_t next_sequence() noexcept { return ++sequence_; }

 private:
  int fd_;
  std::uint32_t sequence_ = 0;
};

// The socket asked about, as the kernel's answer names it. A reply left over from an earlier
// question (a read that failed after the question went out) would name another connection's
// socket: replies are matched by their sequence number first.
bool answers(const nlmsghdr& header, const Endpoint& local, const Endpoint& remote) {
  if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || header.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return false;
  }
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(&header));
  return found->id.idiag_sport == htons(local.port) && found->id.idiag_dport == htons(remote.port) &&
         found->id.idiag_src[0] == local.address && found->id.idiag_dst[0] == remote.address;
}

// The same through the kernel's socket-diagnostics interface: one exact lookup instead of
// reading the whole table. Nothing when it cannot answer (then the table is read).
std::optional<unsigned long> socket_inode_by_query(const Endpoint& local, const Endpoint& remote) {
  thread_local DiagSocket diag;
  if (diag.fd() < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  const std::uint32_t sequence = diag.next_sequence();
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = sequence;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = htons(local.port);
  message.request.id.idiag_dport = htons(remote.port);
  message.request.id.idiag_src[0] = local.address;
  message.request.id.idiag_dst[0] = remote.address;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.fd(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message)) {
    return std::nullopt;
  }
  alignas(nlmsghdr) char answer[8192];
  // The kernel answers each question with one message (the socket, or an error); replies to
  // earlier questions still queued are read past.
  constexpr int kMaxReads = 8;
  for (int reads = 0; reads < kMaxReads; ++reads) {
    ssize_t n = ::recv(diag.fd(), answer, sizeof answer, 0);
    if (n <= 0) return std::nullopt;
    for (auto* h = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_seq != sequence) continue;
      if (!answers(*h, local, remote)) return std::nullopt;
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (found->idiag_inode == 0) return std::nullopt;
      return found->idiag_inode;
    }
  }
  return std::nullopt;
}

// Where each process last held a peer's socket. A game that reconnects most often gets the same
// descriptor number back, so that one is looked at first and the folder is not listed at all. A
// hint only orders the look: a descriptor counts only when it holds the socket asked about.
class DescriptorHints {
 public:
  std::optional<int> get(pid_t pid) const {
    std::lock_guard lock(mu_);
    const auto it = by_pid_.find(pid);
    if (it == by_pid_.end()) return std::nullopt;
    return it->second;
  }
  void set(pid_t pid, int fd) {
    std::lock_guard lock(mu_);
    // Processes come and go; the table never outgrows a few hundred games at once by much.
    if (by_pid_.size() >= kMaxEntries && !by_pid_.contains(pid)) by_pid_.clear();
    by_pid_[pid] = fd;
  }

 private:
  static constexpr std::size_t kMaxEntries = 1024;
  mutable std::mutex mu_;
  std::unordered_map<pid_t, int> by_pid_;
};

DescriptorHints& descriptor_hints() {
  static DescriptorHints hints;
  return hints;
}

// Whether /proc/<pid>/fd/<fd> links to `link_text`.
bool descriptor_is(pid_t pid, int fd, std::string_view link_text) {
  char path[64];
  *fmt::format_to_n(path, sizeof path - 1, "/proc/{}/fd/{}", pid, fd).out = '\0';
  char target[64];
  const ssize_t n = ::readlink(path, target, sizeof target);
  return n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == link_text;
}

bool holds_socket(pid_t pid, std::string_view link_text) {
  const auto hint = descriptor_hints().get(pid);
  if (hint && descriptor_is(pid, *hint, link_text)) return true;
  char dir[32];
  *fmt::format_to_n(dir, sizeof dir - 1, "/proc/{}/fd", pid).out = '\0';
  DIR* d = ::opendir(dir);
  if (!d) return false;
  std::vector<int> fds;
  while (const dirent* e = ::readdir(d)) {
    int fd = 0;
    const std::string_view name(e->d_name);
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (ec == std::errc{} && end == name.data() + name.size() && fd != hint) fds.push_back(fd);
  }
  ::closedir(d);
  // A socket just connected most often holds the process's highest number: looked at first, the
  // standard streams and older files are then not read at all.
  std::sort(fds.begin(), fds.end(), std::greater<>());
  for (const int fd : fds) {
    if (descriptor_is(pid, fd, link_text)) {
      descriptor_hints().set(pid, fd);
      return true;
    }
  }
  return false;
}

// Parent of every process, from /proc/<pid>/stat (the field after the parenthesised name).
std::unordered_map<pid_t, std::vector<pid_t>> children_by_parent() {
  std::unordered_map<pid_t, std::vector<pid_t>> children;
  DIR* d = ::opendir("/proc");
  if (!d) return children;
  while (const dirent* e = ::readdir(d)) {
    pid_t pid = 0;
    const std::string_view name(e->d_name);
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc{} || end != name.data() + name.size()) continue;
    std::ifstream in("/proc/" + std::string(name) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // ") S 1234 ..."
    std::string_view rest = std::string_view(stat).substr(close + 1);
    if (rest.size() < 4) continue;
    rest.remove_prefix(3);
    pid_t parent = 0;
    const auto [pend, pec] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
    if (pec == std::errc{} && parent > 0) children[parent].push_back(pid);
  }
  ::closedir(d);
  return children;
}

}  // namespace

std::vector<std::string> peer_instances(int connection, std::span<const LaunchedProcess> launched) {
  std::vector<std::string> instances;
  if (launched.empty()) return instances;
  const auto local = endpoint_of(connection, false);
  const auto peer = endpoint_of(connection, true);
  if (!local || !peer) return instances;
  // The peer's socket is the row whose local end is our peer and whose remote end is us.
  auto inode = socket_inode_by_query(*peer, *local);
  if (!inode) inode = socket_inode("/proc/self/net/tcp", *peer, *local);
  if (!inode) inode = socket_inode("/proc/self/net/tcp6", *peer, *local);
  if (!inode) return instances;
  const std::string link_text = "socket:[" + std::to_string(*inode) + "]";

  const auto note = [&](const std::string& instance) {
    if (std::find(instances.begin(), instances.end(), instance) == instances.end()) instances.push_back(instance);
  };
  // Most often the game itself is the peer; its descendants are looked at only when it is not.
  for (const auto& process : launched) {
    if (holds_socket(process.pid, link_text)) note(process.instance_id);
  }
  if (!instances.empty()) return instances;

  const auto children = children_by_parent();
  for (const auto& process : launched) {
    std::vector<pid_t> pending{process.pid};
    std::set<pid_t> seen{process.pid};
    while (!pending.empty()) {
      const pid_t parent = pending.back();
      pending.pop_back();
      const auto it = children.find(parent);
      if (it == children.end()) continue;
      for (const pid_t child : it->second) {
        if (!seen.insert(child).second) continue;
        if (holds_socket(child, link_text)) {
          note(process.instance_id);
          pending.clear();
          break;
        }
        pending.push_back(child);
      }
    }
  }
  return instances;
}

}  // namespace kestro::rpc
