#pragma once

// The pieces of kestro-rpc-probe, a client of the games' RPC for tests and reviewers: calls
// through the generated DodeService client, hand-made binary messages (a missing argument, an
// unknown method, a bad version word, a message without one) and the retro text protocol.

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::tools {

// One strict binary message built by hand, with an argument structure of the fields added.
class RawMessage {
 public:
  explicit RawMessage(std::string name, std::int8_t type = 1, std::int32_t seq = 1);
  RawMessage& string_field(std::int16_t id, std::string_view value);
  RawMessage& i32_field(std::int16_t id, std::int32_t value);
  // Bytes added to the argument structure as they are (nested structures, garbage).
  RawMessage& raw_body(std::string_view bytes);
  // The message: version word, name, sequence number, the fields, the field stop.
  std::string bytes() const;

 private:
  std::string name_;
  std::int8_t type_;
  std::int32_t seq_;
  std::string body_;
};

// The same call in the old form without a version word.
std::string non_strict_message(std::string_view name, std::int32_t seq);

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
  // Reads one binary-protocol answer; Closed when the stream ends first or nothing comes within
  // `timeout`.
  RawAnswer read_answer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads NUL-terminated retro replies until `count` arrived, the stream ends or `timeout`.
  std::vector<std::string> read_retro_replies(std::size_t count,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Whether the peer closed the connection within `timeout` (bytes that arrive are dropped).
  bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  int fd() const noexcept { return fd_; }

 private:
  // Waits for bytes; false on time-out or the end of the stream.
  bool fill(std::chrono::steady_clock::time_point deadline);
  bool take(void* out, std::size_t n, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string pending_;
  bool eof_ = false;
};

// Prints an answer as one line: "REPLY <name> seq=<n> value=<v>", "REPLY ... error=<code>",
// "EXCEPTION <name> seq=<n> type=<t> message=<text>" or "CLOSED".
void print_answer(std::ostream& out, const RawAnswer& answer);

// The probe's command line (see --help); the exit status.
int run_rpc_probe(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace kestro::tools
