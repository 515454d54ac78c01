/*
 * Talks to a TCP peer on the loopback address with plain socket calls and decodes what comes back.
 * Incoming bytes take one path: fill appends them to pending_, take removes exact amounts for
 * read_answer, and read_retro_replies cuts pending_ at NULs. Bytes beyond the current answer stay
 * in pending_ for the next read. Each public wait turns its timeout into one deadline that covers
 * all its reads.
 */
#include "tools/raw_connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace kestro::tools {

RawConnection::RawConnection(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // close may overwrite errno, so it is kept first. The descriptor is closed by hand because the
    // destructor does not run for a constructor that throws.
    const int e = errno;
    ::close(fd);
    throw std::system_error(e, std::generic_category(), "connect to 127.0.0.1:" + std::to_string(port));
  }
  // Without this the system may hold back a small write until the previous one is acknowledged,
  // joining pieces a caller sent separately.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  fd_ = fd;
}

RawConnection::RawConnection(int fd, Adopt) : fd_(fd) {}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // The kernel may take only part of the bytes, so the loop sends the rest. MSG_NOSIGNAL makes a
    // write to a closed connection fail here instead of raising SIGPIPE, which by default ends the
    // process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool RawConnection::fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_) return false;
  while (true) {
    // The time left is worked out anew after an interrupted call, so signals do not extend the
    // wait. It is cut to whole milliseconds: with 0.6 ms left the count is 0 and the wait is over.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A receive error ends the stream just as an orderly close does; eof_ stays set, so later
      // calls return at once.
      eof_ = true;
      return false;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
}

bool RawConnection::take(void* out, std::size_t n, std::chrono::steady_clock::time_point deadline) {
  while (pending_.size() < n) {
    if (!fill(deadline)) return false;
  }
  std::memcpy(out, pending_.data(), n);
  pending_.erase(0, n);
  return true;
}

RawAnswer RawConnection::read_answer(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  RawAnswer answer;
  const auto i32 = [&](std::int32_t& v) {
    std::uint32_t be = 0;
    if (!take(&be, 4, deadline)) return false;
    v = static_cast<std::int32_t>(ntohl(be));
    return true;
  };
  const auto i16 = [&](std::int16_t& v) {
    std::uint16_t be = 0;
    if (!take(&be, 2, deadline)) return false;
    v = static_cast<std::int16_t>(ntohs(be));
    return true;
  };
  const auto byte = [&](std::int8_t& v) { return take(&v, 1, deadline); };
  const auto text = [&](std::string& s) {
    std::int32_t size = 0;
    if (!i32(size) || size < 0) return false;
    s.assign(static_cast<std::size_t>(size), '\0');
    return size == 0 || take(s.data(), s.size(), deadline);
  };
  std::int32_t word = 0;
  if (!i32(word) || !text(answer.name) || !i32(answer.seq)) return RawAnswer{};
  // The low byte of the first word is the message type: 0x80010003 gives 3, an exception.
  const int type = static_cast<int>(static_cast<std::uint32_t>(word) & 0xff);
  answer.kind = type == 3 ? RawAnswer::Kind::Exception : RawAnswer::Kind::Reply;
  // The body: one structure whose fields are read by the ids the answers use.
  while (true) {
    // A field is a type byte, a two-byte id and a value; type 0 ends the structure and has no id.
    // Fields of other ids or types are not skipped: one of them makes the whole answer Closed.
    std::int8_t field_type = 0;
    if (!byte(field_type)) return RawAnswer{};
    if (field_type == 0) break;
    std::int16_t id = 0;
    if (!i16(id)) return RawAnswer{};
    if (answer.kind == RawAnswer::Kind::Exception) {
      if (id == 1 && field_type == 11) {
        if (!text(answer.exception_message)) return RawAnswer{};
      } else if (id == 2 && field_type == 8) {
        if (!i32(answer.exception_type)) return RawAnswer{};
      } else {
        return RawAnswer{};
      }
    } else if (id == 0 && field_type == 11) {
      answer.string_value.emplace();
      if (!text(*answer.string_value)) return RawAnswer{};
    } else if (id == 0 && field_type == 2) {
      std::int8_t b = 0;
      if (!byte(b)) return RawAnswer{};
      answer.bool_value = b != 0;
    } else if (id == 1 && field_type == 12) {
      // DodeError: 1 code, 2 details.
      while (true) {
        std::int8_t t = 0;
        if (!byte(t)) return RawAnswer{};
        if (t == 0) break;
        std::int16_t fid = 0;
        if (!i16(fid)) return RawAnswer{};
        if (fid == 1 && t == 8) {
          std::int32_t code = 0;
          if (!i32(code)) return RawAnswer{};
          answer.error_code = code;
        } else if (fid == 2 && t == 11) {
          std::string details;
          if (!text(details)) return RawAnswer{};
        } else {
          return RawAnswer{};
        }
      }
    } else {
      return RawAnswer{};
    }
  }
  return answer;
}

std::vector<std::string> RawConnection::read_retro_replies(std::size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::string> replies;
  while (replies.size() < count) {
    // Buffered bytes come before the socket: with a, NUL, b in pending_ and a count of 1, this
    // answers a and leaves b for a later call.
    const auto nul = pending_.find('\0');
    if (nul != std::string::npos) {
      replies.push_back(pending_.substr(0, nul));
      pending_.erase(0, nul + 1);
      continue;
    }
    if (!fill(deadline)) break;
  }
  return replies;
}

bool RawConnection::closed_by_peer(std::chrono::milliseconds timeout) {
  // fill returns false both at the deadline and at the end of the stream; eof_ tells the two
  // apart.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fill(deadline)) pending_.clear();
  return eof_;
}

}  // namespace kestro::tools
