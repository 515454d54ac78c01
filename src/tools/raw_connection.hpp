#pragma once

// A plain TCP client of the games' RPC for hand-made messages: the probe, the RPC tests and the
// stand-in game use it. Only the system's sockets, so the stand-in game links nothing else for it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::tools {

// One answer read off a connection.
struct RawAnswer {
  enum class Kind { Reply, Exception, Closed };
  Kind kind = Kind::Closed;
  std::string name;
  std::int32_t seq = 0;
  std::int32_t exception_type = 0;          // Exception
  std::string exception_message;            // Exception
  std::optional<std::string> string_value;  // Reply: result_value as text
  std::optional<bool> bool_value;           // Reply: result_value as flag
  std::optional<std::int32_t> error_code;   // Reply: the DodeError's code
};

// A plain TCP connection to 127.0.0.1 for hand-made messages.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port);
  // Takes over a connected socket (closed when this is destroyed).
  struct Adopt {};
  RawConnection(int fd, Adopt);
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection();

  bool send(std::string_view bytes);
  // The waits below have no default: a test passes one of its named limits (a wait for what must
  // come), or a short window with its reason (a look for what must not).
  //
  // Reads one binary-protocol answer; Closed when the stream ends first or nothing comes within
  // `timeout`.
  RawAnswer read_answer(std::chrono::milliseconds timeout);
  // Reads NUL-terminated retro replies until `count` arrived, the stream ends or `timeout`.
  std::vector<std::string> read_retro_replies(std::size_t count, std::chrono::milliseconds timeout);
  // Whether the peer closed the connection within `timeout` (bytes that arrive are dropped).
  bool closed_by_peer(std::chrono::milliseconds timeout);

  int fd() const noexcept { return fd_; }

 private:
  // Waits for bytes; false on time-out or the end of the stream.
  bool fill(std::chrono::steady_clock::time_point deadline);
  bool take(void* out, std::size_t n, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string pending_;
  bool eof_ = false;
};

}  // namespace kestro::tools
