/*
 * Drives a game RPC server over one TCP connection and prints what it answers. Ordinary steps go
 * through the generated Thrift client; hand-made ones are built as bytes by RawMessage or
 * non_strict_message, sent and read back by RawConnection and shown by print_answer. Both kinds
 * share one socket, so a step's answer has to be read before the next step is sent. With --retro,
 * NUL-terminated text is exchanged instead and no Thrift client is created. The exit status
 * reports usage errors and thrown failures, not the errors the server answers with.
 */
#include "tools/rpc_probe.hpp"

#include <fcntl.h>

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>

#include <charconv>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <thread>

#include "DodeService.h"

namespace kestro::tools {

namespace {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TMemoryBuffer;

// Each call writes to a fresh memory buffer. Pieces from separate calls can be joined because the
// binary protocol simply puts values one after another.
std::string written(const std::function<void(TBinaryProtocol&)>& write) {
  auto buffer = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol protocol(buffer);
  write(protocol);
  return buffer->getBufferAsString();
}

}  // namespace

RawMessage::RawMessage(std::string name, std::int8_t type, std::int32_t seq)
    : name_(std::move(name)), type_(type), seq_(seq) {}

// Appends one field in call order, with no check for duplicate or missing ids, which is what lets
// a caller build an incomplete message. A field is a type byte, a two-byte id, a four-byte length
// and the text: id 1 with "probe" takes 1 + 2 + 4 + 5 = 12 bytes.
RawMessage& RawMessage::string_field(std::int16_t id, std::string_view value) {
  body_ += written([&](TBinaryProtocol& p) {
    p.writeFieldBegin("", apache::thrift::protocol::T_STRING, id);
    p.writeString(std::string(value));
  });
  return *this;
}

RawMessage& RawMessage::i32_field(std::int16_t id, std::int32_t value) {
  body_ += written([&](TBinaryProtocol& p) {
    p.writeFieldBegin("", apache::thrift::protocol::T_I32, id);
    p.writeI32(value);
  });
  return *this;
}

RawMessage& RawMessage::raw_body(std::string_view bytes) {
  body_ += bytes;
  return *this;
}

// Puts the header in front of the collected body and a zero byte, the stop field, behind it. The
// object is not changed, so more fields can be added and the bytes taken again. For settings_get
// with the single field "probe" that is 24 + 12 + 1 = 37 bytes.
std::string RawMessage::bytes() const {
  return written([&](TBinaryProtocol& p) {
           // The cast through uint8_t keeps a negative type from setting bits in the version half;
           // type 1 gives 0x80010001.
           p.writeI32(static_cast<std::int32_t>(0x80010000u | static_cast<std::uint8_t>(type_)));
           p.writeString(name_);
           p.writeI32(seq_);
         }) +
         body_ + std::string(1, '\0');
}

// In this form the message opens with the length of the name, where a strict one has a word with
// the top bit set; a reader tells them apart by the sign. The type byte, 1 for a call, follows the
// name.
std::string non_strict_message(std::string_view name, std::int32_t seq) {
  return written([&](TBinaryProtocol& p) {
    p.writeString(std::string(name));
    p.writeByte(1);
    p.writeI32(seq);
    p.writeFieldStop();
  });
}

void print_answer(std::ostream& out, const RawAnswer& answer) {
  switch (answer.kind) {
    case RawAnswer::Kind::Closed:
      out << "CLOSED\n";
      return;
    case RawAnswer::Kind::Exception:
      out << "EXCEPTION " << answer.name << " seq=" << answer.seq << " type=" << answer.exception_type
          << " message=" << answer.exception_message << '\n';
      return;
    case RawAnswer::Kind::Reply:
      out << "REPLY " << answer.name << " seq=" << answer.seq;
      if (answer.error_code) out << " error=" << *answer.error_code;
      if (answer.string_value) out << " value=" << *answer.string_value;
      if (answer.bool_value) out << " value=" << (*answer.bool_value ? "true" : "false");
      out << '\n';
      return;
  }
}

namespace {

constexpr std::string_view kUsage = R"(usage: kestro-rpc-probe --port PORT [--wait-stdin] [--timeout SECONDS] STEP...
       kestro-rpc-probe --port PORT [--wait-stdin] [--timeout SECONDS] --retro [--split] [--replies N] REQUEST...

Calls the launcher's game RPC on 127.0.0.1:PORT over one connection, one step after the other,
and prints one line per answer: "REPLY <method> value=<v>", "REPLY <method> error=<code>",
"EXCEPTION <method> type=<t> message=<text>", or "CLOSED" when the connection ended without an
answer (hand-made messages also show the answer's sequence number, "seq=<n>", after the method).

Steps through the generated DodeService client:
  connect:GAME:INSTANCE:HASH       token:SESSION[:GAME_ID]     token-window:SESSION:GAME_ID:WINDOW
  settings:SESSION:KEY             set:SESSION:KEY:VALUE       update:SESSION
  user-info:SESSION                version:SESSION             must-update:SESSION
  restart-on-exit:SESSION          exit-and-repair:SESSION
Hand-made messages:
  raw-missing-field                settings_get without its key
  raw-unknown-method[:NAME]        a method the service does not have (default "noSuchMethod")
  raw-bad-version                  a message starting 0x80 0x02
  raw-non-strict                   a call in the old form without a version word

--retro sends each REQUEST with its NUL (all in one write, or with --split each request split
over two writes) and prints each reply as "RETRO <reply>", one per reply, until none comes for a
second; with --replies N the first N replies are waited for as answers are. --timeout bounds the
wait for each answer (default 5 seconds). --wait-stdin reads one line before connecting (so a
test can note the process first).
)";

// Cuts at the first max_parts - 1 colons and leaves later ones in the last part, so a value may
// hold colons: set:S:K:a:b with 4 gives set, S, K and a:b. The result has at least one part, even
// for an empty step, so callers can read p[0].
std::vector<std::string> split_step(std::string_view step, std::size_t max_parts) {
  std::vector<std::string> parts;
  while (parts.size() + 1 < max_parts) {
    const auto colon = step.find(':');
    if (colon == std::string_view::npos) break;
    parts.emplace_back(step.substr(0, colon));
    step.remove_prefix(colon + 1);
  }
  parts.emplace_back(step);
  return parts;
}

// The whole text has to be a number that fits 32 bits; empty text and "12x" give none. Negative
// numbers pass, so callers with a narrower range check it themselves.
std::optional<std::int32_t> number(const std::string& text) {
  std::int32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

using Client = kestro::dode::DodeServiceClient;

// Runs one generated-client step; false for a step it does not know.
bool client_step(Client& client, const std::vector<std::string>& p, std::ostream& out) {
  const std::string& m = p[0];
  const auto reply = [&](std::string_view method, const std::string& value) {
    out << "REPLY " << method << " value=" << value << '\n';
  };
  const auto arg = [&](std::size_t i) -> const std::string& {
    static const std::string kEmpty;
    return i < p.size() ? p[i] : kEmpty;
  };
  // A missing or unreadable number becomes the fallback, so token:S and token:S:x both ask with
  // game id 0.
  const auto int_arg = [&](std::size_t i, std::int32_t fallback) { return number(arg(i)).value_or(fallback); };
  // The handlers at the end run outside the branch that made the call, so they take the method
  // name for their line from here.
  static const std::map<std::string, std::string_view> kMethods{{"connect", "connect"},
                                                                {"token", "auth_getGameToken"},
                                                                {"token-window", "auth_getGameTokenWithWindowId"},
                                                                {"settings", "settings_get"},
                                                                {"set", "settings_set"},
                                                                {"update", "updater_isUpdateAvailable"},
                                                                {"user-info", "userInfo_get"},
                                                                {"version", "dodeVersion_get"},
                                                                {"must-update", "dodeMustUpdate_get"},
                                                                {"restart-on-exit", "release_restartOnExit"},
                                                                {"exit-and-repair", "release_exitAndRepair"}};
  const auto known = kMethods.find(m);
  const std::string_view method = known == kMethods.end() ? std::string_view(m) : known->second;
  std::string s;
  try {
    // The part count belongs to each match: a known step with too few or too many parts falls
    // through to the last branch and is reported as unknown, before anything is sent.
    if (m == "connect" && p.size() == 4) {
      client.connect(s, p[1], "probe", int_arg(2, 0), p[3]);
      reply("connect", s);
    } else if (m == "token" && (p.size() == 2 || p.size() == 3)) {
      client.auth_getGameToken(s, p[1], int_arg(2, 0));
      reply("auth_getGameToken", s);
    } else if (m == "token-window" && p.size() == 4) {
      client.auth_getGameTokenWithWindowId(s, p[1], int_arg(2, 0), int_arg(3, 0));
      reply("auth_getGameTokenWithWindowId", s);
    } else if (m == "settings" && p.size() == 3) {
      client.settings_get(s, p[1], p[2]);
      reply("settings_get", s);
    } else if (m == "set" && p.size() == 4) {
      client.settings_set(p[1], p[2], p[3]);
      reply("settings_set", "");
    } else if (m == "update" && p.size() == 2) {
      reply("updater_isUpdateAvailable", client.updater_isUpdateAvailable(p[1]) ? "true" : "false");
    } else if (m == "user-info" && p.size() == 2) {
      client.userInfo_get(s, p[1]);
      reply("userInfo_get", s);
    } else if (m == "version" && p.size() == 2) {
      client.dodeVersion_get(s, p[1]);
      reply("dodeVersion_get", s);
    } else if (m == "must-update" && p.size() == 2) {
      reply("dodeMustUpdate_get", client.dodeMustUpdate_get(p[1]) ? "true" : "false");
    } else if (m == "restart-on-exit" && p.size() == 2) {
      client.release_restartOnExit(p[1]);
      reply("release_restartOnExit", "");
    } else if (m == "exit-and-repair" && p.size() == 2) {
      client.release_exitAndRepair(p[1]);
      reply("release_exitAndRepair", "");
    } else {
      return false;
    }
  } catch (const kestro::dode::DodeError& e) {
    out << "REPLY " << method << " error=" << e.code << '\n';
  } catch (const apache::thrift::TApplicationException& e) {
    out << "EXCEPTION " << method << " type=" << e.getType() << " message=" << e.what() << '\n';
  } catch (const apache::thrift::transport::TTransportException&) {
    // The step counts as run, so the caller goes on to the next one. Other Thrift exceptions are
    // not caught here; they reach run_rpc_probe and end the run with status 1.
    out << "CLOSED\n";
  }
  return true;
}

}  // namespace

int run_rpc_probe(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::optional<std::uint16_t> port;
  bool wait_stdin = false;
  bool retro = false;
  bool split = false;
  std::chrono::milliseconds answer_wait = std::chrono::seconds(5);
  std::size_t awaited_replies = 0;
  std::vector<std::string> steps;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      out << kUsage;
      return 0;
    }
    if (a == "--port" && i + 1 < args.size()) {
      const auto n = number(args[++i]);
      if (!n || *n <= 0 || *n > 0xffff) {
        err << "kestro-rpc-probe: bad port " << args[i] << '\n';
        return 2;
      }
      port = static_cast<std::uint16_t>(*n);
    } else if (a == "--wait-stdin") {
      wait_stdin = true;
    } else if (a == "--retro") {
      retro = true;
    } else if (a == "--split") {
      split = true;
    } else if ((a == "--timeout" || a == "--replies") && i + 1 < args.size()) {
      const auto n = number(args[++i]);
      if (!n || *n < 0) {
        err << "kestro-rpc-probe: bad " << a.substr(2) << ' ' << args[i] << '\n';
        return 2;
      }
      if (a == "--timeout") {
        answer_wait = std::chrono::seconds(*n);
      } else {
        awaited_replies = static_cast<std::size_t>(*n);
      }
    } else {
      steps.push_back(a);
    }
  }
  if (!port || steps.empty()) {
    err << kUsage;
    return 2;
  }
  if (wait_stdin) {
    std::string line;
    std::getline(std::cin, line);
  }
  try {
    RawConnection connection(*port);
    if (retro) {
      std::string all;
      for (const auto& request : steps) {
        // The NUL is added by count, since appending the literal "\0" would add nothing.
        const std::string bytes = request + std::string(1, '\0');
        if (split) {
          // The half counts the NUL: abc is 4 bytes and goes out as 2 and 2. The pause, with
          // TCP_NODELAY set on the socket, gives the server the chance to read the first half
          // alone.
          const std::size_t half = bytes.size() / 2;
          connection.send(bytes.substr(0, half));
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          connection.send(bytes.substr(half));
        } else {
          all += bytes;
        }
      }
      if (!split) connection.send(all);
      for (const auto& reply : connection.read_retro_replies(awaited_replies, answer_wait)) {
        out << "RETRO " << reply << '\n';
      }
      // Then whatever else comes: a second of silence ends the run (a test that counts on more
      // replies names them with --replies).
      while (true) {
        // The second starts anew with each reply, so replies 0.8 s apart are all printed. Those
        // that arrived together with an earlier reply are already buffered and come without
        // waiting.
        const auto replies = connection.read_retro_replies(1, std::chrono::seconds(1));
        if (replies.empty()) break;
        out << "RETRO " << replies.front() << '\n';
      }
      return 0;
    }
    // The client gets a duplicate descriptor because TSocket closes the one it holds, as
    // connection does with its own; sharing one would close it twice. Both refer to the same TCP
    // stream.
    auto socket = std::make_shared<apache::thrift::transport::TSocket>(::fcntl(connection.fd(), F_DUPFD_CLOEXEC, 0));
    auto transport = std::make_shared<apache::thrift::transport::TBufferedTransport>(socket);
    Client client(std::make_shared<apache::thrift::protocol::TBinaryProtocol>(transport));
    // Only hand-made messages advance this, so the first carries 101; print_answer shows the
    // number that came back.
    std::int32_t seq = 100;
    for (const auto& step : steps) {
      const auto p = split_step(step, 4);
      if (p[0] == "raw-missing-field") {
        connection.send(RawMessage("settings_get", 1, ++seq).string_field(1, "probe").bytes());
      } else if (p[0] == "raw-unknown-method") {
        connection.send(RawMessage(p.size() > 1 ? p[1] : "noSuchMethod", 1, ++seq).bytes());
      } else if (p[0] == "raw-bad-version") {
        // Replaces the 4-byte version word of a well-formed call. The length is given because the
        // literal holds a NUL, at which it would otherwise end.
        connection.send(std::string("\x80\x02\x00\x01", 4) + RawMessage("dodeVersion_get", 1, ++seq).bytes().substr(4));
      } else if (p[0] == "raw-non-strict") {
        connection.send(non_strict_message("dodeVersion_get", ++seq));
      } else {
        if (!client_step(client, p, out)) {
          // Steps are recognised only when their turn comes, so earlier ones have already been
          // sent and their answers printed.
          err << "kestro-rpc-probe: unknown step " << step << '\n';
          return 2;
        }
        // The client has read its own answer; read_answer would only wait for one that does not
        // come.
        continue;
      }
      print_answer(out, connection.read_answer(answer_wait));
    }
  } catch (const std::exception& e) {
    err << "kestro-rpc-probe: " << e.what() << '\n';
    return 1;
  }
  return 0;
}

}  // namespace kestro::tools
