#pragma once

// The pieces of kestro-rpc-probe, a client of the games' RPC for tests and reviewers: calls
// through the generated DodeService client, hand-made binary messages (a missing argument, an
// unknown method, a bad version word, a message without one) and the retro text protocol.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tools/raw_connection.hpp"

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

// Prints an answer as one line: "REPLY <name> seq=<n> value=<v>", "REPLY ... error=<code>",
// "EXCEPTION <name> seq=<n> type=<t> message=<text>" or "CLOSED".
void print_answer(std::ostream& out, const RawAnswer& answer);

// The probe's command line (see --help); the exit status.
int run_rpc_probe(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace kestro::tools
