/*
 * Reads Thrift binary messages from one descriptor, runs the matching handler method and writes
 * the answer to the other. serve_one checks the header, looks the name up in kMethods, has
 * read_args fill an ArgValues by the method's field table, and calls the entry's run function,
 * which passes the values to the handler and its answer to reply. Texts kept on the way are
 * counted in MessageBytes, which serve_one empties on every exit. Failures of the transport or the
 * header end the connection, while later ones are answered as application exceptions. Calls on one
 * connection share its buffers and byte count, so they must run one after another.
 */
#include "core/rpc/dode_wire.hpp"

#include <fmt/format.h>
#include <thrift/TApplicationException.h>
#include <thrift/TConfiguration.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string_view>

namespace kestro::rpc {

namespace {

using apache::thrift::TApplicationException;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransportException;
using Protocol = apache::thrift::protocol::TBinaryProtocolT<TBufferedTransport>;

constexpr std::uint32_t kBufferSize = 4096;
constexpr std::uint32_t kVersionMask = 0xffff0000;
constexpr std::uint32_t kVersion1 = 0x80010000;
// Skipping recurses once or twice per level and the peer chooses the depth, so this bounds the
// stack a message can use.
constexpr int kNestingLimit = 64;
// A string is read in pieces as its bytes arrive, so a length the peer claims but never sends
// costs nothing. The arguments are read before the peer is checked, so any local process can
// make the launcher hold what it sends: a string is at most 1 MiB (the games send session ids,
// names and setting values), not the library's 100 MB.
constexpr std::int32_t kStringLimit = 1 << 20;
// The most a text grows ahead of its bytes: read_string adds one piece, waits for it to arrive,
// then adds the next.
constexpr std::size_t kStringPiece = 64 * 1024;
// The texts of one message together (its name and arguments) are at most this long...
constexpr std::size_t kMessageBytes = 1 << 20;
// ...and what a connection holds beyond this comes out of the budget all connections share, so
// that many connections sending long texts at once cannot make the launcher hold more than the
// budget, while a game's ordinary calls (session ids, names, settings) never wait on it.
constexpr std::size_t kOwnBytes = 64 * 1024;

// Gives the kind word for a WireFailure; a type without its own case becomes "Unknown".
std::string_view transport_kind(const TTransportException& e) {
  switch (e.getType()) {
    case TTransportException::NOT_OPEN:
      return "NotOpen";
    case TTransportException::TIMED_OUT:
      return "TimedOut";
    case TTransportException::END_OF_FILE:
      return "EndOfFile";
    default:
      return "Unknown";
  }
}

enum class ArgType : unsigned char { String, I32 };

// One expected argument. The id and type select it on the wire, while the name only appears in the
// text about a missing field.
struct ArgField {
  std::int16_t id;
  ArgType type;
  std::string_view name;
};

// Sizes the arrays of ArgValues, which read_args indexes by position in the field table without a
// bounds check. A method with a fifth argument needs this raised first.
constexpr std::size_t kMaxArgs = 4;

// Values by position in the method's field table, not by field id. A slot uses either its text or
// its number, as the table's type says; present tells a value that was sent from the default.
struct ArgValues {
  std::array<std::string, kMaxArgs> text;
  std::array<std::int32_t, kMaxArgs> number{};
  std::array<bool, kMaxArgs> present{};
};

TType wire_type(ArgType t) {
  return t == ArgType::String ? apache::thrift::protocol::T_STRING : apache::thrift::protocol::T_I32;
}

}  // namespace

namespace {

// The bytes of texts the message being read holds, and how many of them come out of the shared
// budget; all given back once the message is answered.
class MessageBytes {
 public:
  explicit MessageBytes(ByteBudget* shared) : shared_(shared) {}
  MessageBytes(const MessageBytes&) = delete;
  MessageBytes& operator=(const MessageBytes&) = delete;
  ~MessageBytes() { release(); }

  // Before `bytes` more are read into a text.
  void take(std::size_t bytes) {
    // Compared by subtraction so that the sum cannot overflow; held_ never exceeds kMessageBytes,
    // so the difference cannot wrap either.
    if (bytes > kMessageBytes - held_) {
      throw TProtocolException(TProtocolException::SIZE_LIMIT,
                               fmt::format("the message's texts are longer than {} bytes", kMessageBytes));
    }
    // The shared budget is drawn only for the growth beyond the connection's own 64 KiB. With
    // 60000 bytes held, taking 10000 more makes 70000, which is 4464 beyond 65536; if nothing was
    // drawn before, 4464 is taken. The next 1000 bytes then draw exactly 1000.
    const std::size_t beyond_own = held_ + bytes > kOwnBytes ? held_ + bytes - kOwnBytes : 0;
    if (const std::size_t more = beyond_own - drawn_; more > 0 && shared_ != nullptr) {
      // A refusal throws before drawn_ and held_ change, so release() gives back exactly what was
      // obtained.
      if (!shared_->take(more)) {
        throw TProtocolException(TProtocolException::SIZE_LIMIT,
                                 fmt::format("the connections hold {} bytes of messages already", shared_->total()));
      }
      drawn_ += more;
    }
    held_ += bytes;
  }

  // Zeroing the counts makes a second call harmless: serve_one releases after each message and the
  // destructor releases once more.
  void release() noexcept {
    if (shared_ != nullptr && drawn_ > 0) shared_->give_back(drawn_);
    held_ = 0;
    drawn_ = 0;
  }

 private:
  ByteBudget* shared_;
  std::size_t held_ = 0;
  std::size_t drawn_ = 0;
};

}  // namespace

struct DodeConnection::Impl {
  std::shared_ptr<TBufferedTransport> input;
  std::shared_ptr<TBufferedTransport> output;
  Protocol in;
  Protocol out;
  MessageBytes bytes;

  // The members are declared transports first, so input and output exist when the protocols in and
  // out are built on them.
  Impl(int read_fd, int write_fd, ByteBudget* budget)
      : input(std::make_shared<TBufferedTransport>(std::make_shared<TSocket>(read_fd), kBufferSize, kBufferSize)),
        output(std::make_shared<TBufferedTransport>(std::make_shared<TSocket>(write_fd), kBufferSize, kBufferSize)),
        in(input),
        out(output),
        bytes(budget) {}

  std::int32_t read_i32() {
    std::int32_t v = 0;
    in.readI32(v);
    return v;
  }

  std::int8_t read_byte() {
    std::int8_t v = 0;
    in.readByte(v);
    return v;
  }

  // Serves for string lengths and for container element counts alike: 1048576 passes, 1048577 is
  // refused. The negative check must come before callers cast the size to an unsigned type, where
  // -1 would become a huge length.
  static void check_size(std::int32_t size) {
    if (size < 0) throw TProtocolException(TProtocolException::NEGATIVE_SIZE, fmt::format("negative size {}", size));
    if (size > kStringLimit)
      throw TProtocolException(TProtocolException::SIZE_LIMIT, fmt::format("size {} over the limit", size));
  }

  std::string read_string() {
    const std::int32_t size = read_i32();
    check_size(size);
    std::string s;
    const auto total = static_cast<std::size_t>(size);
    // A text of 100000 bytes is read as 65536 and then 34464. A size within the limit can still
    // fail here, because the message's name counts too: after "connect" (7 bytes), an argument of
    // exactly 1 MiB is refused at its last piece.
    while (s.size() < total) {
      const std::size_t have = s.size();
      const std::size_t piece = std::min(total - have, kStringPiece);
      // Counted before the string grows, so a refused piece is never allocated.
      bytes.take(piece);
      s.resize(have + piece);
      input->readAll(reinterpret_cast<std::uint8_t*>(s.data() + have), static_cast<std::uint32_t>(piece));
    }
    return s;
  }

  // Reads past one value of wire type `type` at nesting `level` (the argument structure is level
  // 1, a structure in one of its fields level 2, and so on; containers count like structures).
  void skip(std::int8_t type, int level) {
    // Each case must consume exactly the bytes of its value, since the next field or message is
    // read from where it stops. A type byte that is not listed has no known length, so it can only
    // be refused.
    switch (static_cast<TType>(type)) {
      case apache::thrift::protocol::T_BOOL:
      case apache::thrift::protocol::T_BYTE:
        read_byte();
        return;
      case apache::thrift::protocol::T_I16: {
        std::int16_t v = 0;
        in.readI16(v);
        return;
      }
      case apache::thrift::protocol::T_I32:
        read_i32();
        return;
      case apache::thrift::protocol::T_I64:
      // Both types take eight bytes on the wire and the value is dropped, so one integer read
      // covers a double as well.
      case apache::thrift::protocol::T_DOUBLE: {
        std::int64_t v = 0;
        in.readI64(v);
        return;
      }
      case apache::thrift::protocol::T_STRING: {
        const std::int32_t size = read_i32();
        check_size(size);
        // Skipped text passes through this fixed buffer and is not kept, so it is not charged to
        // MessageBytes.
        std::array<std::uint8_t, 4096> sink;
        for (auto left = static_cast<std::uint32_t>(size); left > 0;) {
          const std::uint32_t piece = std::min<std::uint32_t>(left, sink.size());
          input->readAll(sink.data(), piece);
          left -= piece;
        }
        return;
      }
      case apache::thrift::protocol::T_STRUCT:
        skip_struct(level);
        return;
      case apache::thrift::protocol::T_MAP: {
        // Containers check their level here, while a structure does so in skip_struct. Plain
        // values do not check: a list at level 64 may hold integers, but a list or structure
        // inside it would be level 65 and is refused.
        check_level(level);
        const std::int8_t key = read_byte();
        const std::int8_t value = read_byte();
        const std::int32_t size = read_i32();
        check_size(size);
        // The key and value types are stated once, before the count, and hold for all pairs. They
        // are only examined when a pair is skipped, so an empty map passes whatever its type bytes
        // are.
        for (std::int32_t i = 0; i < size; ++i) {
          skip(key, level + 1);
          skip(value, level + 1);
        }
        return;
      }
      case apache::thrift::protocol::T_SET:
      case apache::thrift::protocol::T_LIST: {
        check_level(level);
        const std::int8_t element = read_byte();
        const std::int32_t size = read_i32();
        check_size(size);
        for (std::int32_t i = 0; i < size; ++i) skip(element, level + 1);
        return;
      }
      default:
        throw TProtocolException(TProtocolException::INVALID_DATA, fmt::format("invalid field type {}", type));
    }
  }

  static void check_level(int level) {
    if (level > kNestingLimit) {
      throw TProtocolException(TProtocolException::DEPTH_LIMIT, fmt::format("nesting deeper than {}", kNestingLimit));
    }
  }

  // The fields of a structure at nesting `level`, up to its stop.
  void skip_struct(int level) {
    // Each field is a type byte, a 16-bit id and the value; the stop byte stands alone, with no id
    // after it, and so has to be tested before the id is read.
    check_level(level);
    while (true) {
      const std::int8_t type = read_byte();
      if (type == apache::thrift::protocol::T_STOP) return;
      std::int16_t id = 0;
      in.readI16(id);
      skip(type, level + 1);
    }
  }

  // Reads an argument structure: fields of `fields` by id and type, everything else skipped; then
  // the required check in declaration order.
  ArgValues read_args(std::string_view struct_name, std::span<const ArgField> fields) {
    ArgValues values;
    while (true) {
      const std::int8_t type = read_byte();
      if (type == apache::thrift::protocol::T_STOP) break;
      std::int16_t id = 0;
      in.readI16(id);
      const auto field = std::find_if(fields.begin(), fields.end(), [id](const ArgField& f) { return f.id == id; });
      // A field of the right id but another wire type is skipped and counts as missing.
      if (field == fields.end() || wire_type(field->type) != type) {
        // The argument structure is level 1, so a value inside it starts at level 2. The skip
        // keeps the stream aligned for the next field.
        skip(type, 2);
        continue;
      }
      // The slot is the field's place in the table: instance_id of connect has id 3 but sits in
      // slot 2. A field sent twice overwrites its slot, though the bytes of both texts stay
      // counted until the message is done.
      const auto slot = static_cast<std::size_t>(field - fields.begin());
      if (field->type == ArgType::String) {
        values.text[slot] = read_string();
      } else {
        values.number[slot] = read_i32();
      }
      values.present[slot] = true;
    }
    // Checked only after the stop byte, so when a field is missing the stream already stands at
    // the next message. The first missing field in table order is the one named, for example
    // "DodeServiceConnectArgs.hash".
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!values.present[i]) throw_missing(struct_name, fields[i].name);
    }
    return values;
  }

  [[noreturn]] static void throw_missing(std::string_view struct_name, std::string_view field) {
    throw TProtocolException(TProtocolException::INVALID_DATA,
                             fmt::format("missing required field {}.{}", struct_name, field));
  }

  // payArticle's arguments: every field, whatever its id, is an OverlayPosition; the call can
  // only end in a missing field. The structure is read to its end first, so the next message
  // starts where it should.
  [[noreturn]] void read_pay_article_args() {
    bool any = false;
    std::optional<std::string_view> nested_missing;
    while (true) {
      const std::int8_t type = read_byte();
      if (type == apache::thrift::protocol::T_STOP) break;
      std::int16_t id = 0;
      in.readI16(id);
      any = true;
      if (type == apache::thrift::protocol::T_STRUCT) {
        // Every position is read to its end, but only the first missing field found is kept. The
        // view stays valid because the names have static storage.
        const auto missing = read_overlay_position();
        if (!nested_missing) nested_missing = missing;
      } else {
        skip(type, 2);
      }
    }
    // A gap inside a position wins over the outer fields. With no field at all the error names
    // overlay_position; with a complete position, or only fields that are not structures, it names
    // article_id.
    if (nested_missing) throw_missing("OverlayPosition", *nested_missing);
    throw_missing("DodeServicePayArticleArgs", any ? "article_id" : "overlay_position");
  }

  // Reads an OverlayPosition (at level 2); the first of its fields that is missing, if any.
  std::optional<std::string_view> read_overlay_position() {
    static constexpr std::array<std::string_view, 4> kFields{"pos_x", "pos_y", "width", "height"};
    check_level(2);
    std::array<bool, 4> present{};
    while (true) {
      const std::int8_t type = read_byte();
      if (type == apache::thrift::protocol::T_STOP) break;
      std::int16_t id = 0;
      in.readI16(id);
      // Ids 1 to 4 map to slots 0 to 3. The numbers themselves are dropped, since only their
      // presence decides the error; an id in range with another type is skipped and stays missing.
      if (id >= 1 && id <= 4 && type == apache::thrift::protocol::T_I32) {
        read_i32();
        present[static_cast<std::size_t>(id - 1)] = true;
      } else {
        skip(type, 3);
      }
    }
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (!present[i]) return kFields[i];
    }
    return std::nullopt;
  }

  // Repeats the call's name and sequence number so that the game can match the answer to its call.
  // Must be paired with end_reply, which writes the stop byte and sends.
  void begin_reply(const std::string& name, std::int32_t seq) {
    out.writeMessageBegin(name, apache::thrift::protocol::T_REPLY, seq);
    out.writeStructBegin("");
  }

  void end_reply() {
    out.writeFieldStop();
    out.writeStructEnd();
    out.writeMessageEnd();
    // Small answers sit in the output buffer until this flush; without it the game would go on
    // waiting.
    output->flush();
  }

  // The error goes in field 1 and a result in field 0, and the field id is how the game tells them
  // apart. The inner stop byte closes DodeError; the reply's own comes from end_reply.
  void write_error(const DodeError& e) {
    out.writeFieldBegin("error", apache::thrift::protocol::T_STRUCT, 1);
    out.writeStructBegin("DodeError");
    out.writeFieldBegin("code", apache::thrift::protocol::T_I32, 1);
    out.writeI32(e.code);
    out.writeFieldEnd();
    out.writeFieldStop();
    out.writeStructEnd();
    out.writeFieldEnd();
  }

  // The overloads are chosen by the answer type a handler method returns, which also fixes the
  // wire type of field 0.
  void reply(const std::string& name, std::int32_t seq, const DodeAnswer<std::string>& answer) {
    begin_reply(name, seq);
    if (answer) {
      out.writeFieldBegin("result_value", apache::thrift::protocol::T_STRING, 0);
      out.writeString(*answer);
      out.writeFieldEnd();
    } else {
      write_error(answer.error());
    }
    end_reply();
  }

  void reply(const std::string& name, std::int32_t seq, const DodeAnswer<bool>& answer) {
    begin_reply(name, seq);
    if (answer) {
      out.writeFieldBegin("result_value", apache::thrift::protocol::T_BOOL, 0);
      out.writeBool(*answer);
      out.writeFieldEnd();
    } else {
      write_error(answer.error());
    }
    end_reply();
  }

  void reply(const std::string& name, std::int32_t seq, const DodeAnswer<void>& answer) {
    begin_reply(name, seq);
    // Success has no field 0 to carry: the game gets an empty structure, just the stop byte.
    if (!answer) write_error(answer.error());
    end_reply();
  }

  // Used instead of a reply, with its own message type, and flushes itself. It must start on an
  // untouched message, so no begin_reply may come before it.
  void exception(const std::string& name, std::int32_t seq, TApplicationException::TApplicationExceptionType type,
                 const std::string& message) {
    out.writeMessageBegin(name, apache::thrift::protocol::T_EXCEPTION, seq);
    TApplicationException(type, message).write(&out);
    out.writeMessageEnd();
    output->flush();
  }
};

namespace {

using Impl = DodeConnection::Impl;

// One row of the dispatch table. The args text only names the structure in errors; fields drives
// read_args, and run must use the same slots as that table.
struct Method {
  std::string_view name;
  std::string_view args;
  std::span<const ArgField> fields;
  void (*run)(Impl&, const std::string& name, std::int32_t seq, const ArgValues&, DodeServiceHandler&);
};

constexpr std::array<ArgField, 4> kConnectArgs{{{1, ArgType::String, "game_name"},
                                                {2, ArgType::String, "release_name"},
                                                {3, ArgType::I32, "instance_id"},
                                                {4, ArgType::String, "hash"}}};
constexpr std::array<ArgField, 2> kTokenArgs{{{1, ArgType::String, "game_session"}, {2, ArgType::I32, "game_id"}}};
constexpr std::array<ArgField, 3> kTokenWindowArgs{
    {{1, ArgType::String, "game_session"}, {2, ArgType::I32, "game_id"}, {3, ArgType::I32, "window_id"}}};
constexpr std::array<ArgField, 1> kSessionArgs{{{1, ArgType::String, "game_session"}}};
constexpr std::array<ArgField, 2> kSettingsGetArgs{{{1, ArgType::String, "game_session"}, {2, ArgType::String, "key"}}};
constexpr std::array<ArgField, 3> kSettingsSetArgs{
    {{1, ArgType::String, "game_session"}, {2, ArgType::String, "key"}, {3, ArgType::String, "value"}}};

// Each entry calls the handler before reply writes its first byte. A handler that throws therefore
// leaves nothing half-written, and serve_one can still send an application exception as the single
// answer.
const std::array<Method, 11> kMethods{{
    {"connect", "DodeServiceConnectArgs", kConnectArgs,
     [](Impl& c, const std::string& n, std::int32_t s, const ArgValues& a, DodeServiceHandler& h) {
       // Indexes follow kConnectArgs: slots 0, 1 and 3 are texts and slot 2 is the number. Reading
       // text[2] would compile and give an empty string.
       c.reply(n, s, h.connect(a.text[0], a.text[1], a.number[2], a.text[3]));
     }},
    {"auth_getGameToken", "DodeServiceAuthGetGameTokenArgs", kTokenArgs,
     [](Impl& c, const std::string& n, std::int32_t s, const ArgValues& a, DodeServiceHandler& h) {
       c.reply(n, s, h.auth_get_game_token(a.text[0], a.number[1]));
     }},
    {"auth_getGameTokenWithWindowId", "DodeServiceAuthGetGameTokenWithWindowIdArgs", kTokenWindowArgs,
     [](Impl& c, const std::string& n, std::int32_t s, const ArgValues& a, DodeServiceHandler& h) {
       c.reply(n, s, h.auth_get_game_token_with_window_id(a.text[0], a.number[1], a.number[2]));
     }},
    {"updater_isUpdateAvailable", "DodeServiceUpdaterIsUpdateAvailableArgs", kSessionArgs,
     [](Impl& c, const std::string& n, std::int32_t s, const ArgValues& a, DodeServiceHandler& h) {
       c.reply(n, s, h.updater_is_update_available(a.text[0]));
     }},
    {"settings_get", "DodeServiceSettingsGetArgs", kSettingsGetArgs,
     [](Impl& c, const std::string& n, std::int32_t s, const ArgValues& a, DodeServiceHandler& h) {
       c.reply(n, s, h.settings_get(a.text[0], a.text[1]));
     }},
    {"settings_set", "DodeServiceSettingsSetArgs", kSettingsSetArgs,
     [](Impl& c, const std::string& n, std::int32_t s, const ArgValues& a, DodeServiceHandler& h) {
       c.reply(n, s, h.settings_set(a.text[0], a.text[1], a.text[2]));
     }},
    {"userInfo_get", "DodeServiceUserInfoGetArgs", kSessionArgs,
     [](Impl& c, const std::string& n, std::int32_t s, const ArgValues& a, DodeServiceHandler& h) {
       c.reply(n, s, h.user_info_get(a.text[0]));
     }},
    {"release_restartOnExit", "DodeServiceReleaseRestartOnExitArgs", kSessionArgs,
     [](Impl& c, const std::string& n, std::int32_t s, const ArgValues& a, DodeServiceHandler& h) {
       // The method returns nothing, so an empty success is sent once it has come back; if it
       // throws, the exception is answered instead.
       h.release_restart_on_exit(a.text[0]);
       c.reply(n, s, DodeAnswer<void>{});
     }},
    {"release_exitAndRepair", "DodeServiceReleaseExitAndRepairArgs", kSessionArgs,
     [](Impl& c, const std::string& n, std::int32_t s, const ArgValues& a, DodeServiceHandler& h) {
       h.release_exit_and_repair(a.text[0]);
       c.reply(n, s, DodeAnswer<void>{});
     }},
    {"dodeVersion_get", "DodeServiceDodeVersionGetArgs", kSessionArgs,
     [](Impl& c, const std::string& n, std::int32_t s, const ArgValues& a, DodeServiceHandler& h) {
       c.reply(n, s, h.dode_version_get(a.text[0]));
     }},
    {"dodeMustUpdate_get", "DodeServiceDodeMustUpdateGetArgs", kSessionArgs,
     [](Impl& c, const std::string& n, std::int32_t s, const ArgValues& a, DodeServiceHandler& h) {
       // The handler returns a plain bool, wrapped here to pick the bool overload of reply.
       c.reply(n, s, DodeAnswer<bool>(h.dode_must_update_get(a.text[0])));
     }},
}};

// Kept out of kMethods because its arguments always end in a missing field, so no handler method
// is ever reached.
constexpr std::string_view kPayArticle = "payArticle";

WireFailure transport_failure(const TTransportException& e) {
  return WireFailure{WireFailure::Reason::Transport, std::string(transport_kind(e)), e.what()};
}

}  // namespace

DodeConnection::DodeConnection(int read_fd, int write_fd, ByteBudget* budget)
    : impl_(std::make_unique<Impl>(read_fd, write_fd, budget)) {}

DodeConnection::~DodeConnection() = default;

Expected<void, WireFailure> DodeConnection::serve_one(DodeServiceHandler& handler) {
  Impl& c = *impl_;
  // Gives the counted bytes back on every way out, after the answer is written. Being declared
  // before name, it is destroyed after it, so the text is freed before its bytes return to the
  // budget.
  struct Released {
    MessageBytes& bytes;
    ~Released() { bytes.release(); }
  } released{c.bytes};
  std::string name;
  std::int32_t seq = 0;
  try {
    const auto word = static_cast<std::uint32_t>(c.read_i32());
    // The upper half of the word holds the version and the low byte the message type: 0x80010001
    // is a call. A message in the older form starts with its name's length instead, so 7 fails
    // here as "received bad version: 7".
    if ((word & kVersionMask) != kVersion1) {
      return unexpected(WireFailure{WireFailure::Reason::Processor,
                                    {},
                                    fmt::format("received bad version: {}", static_cast<std::int32_t>(word))});
    }
    const auto type = static_cast<int>(word & 0xff);
    if (type < TMessageType::T_CALL || type > TMessageType::T_ONEWAY) {
      return unexpected(WireFailure{WireFailure::Reason::Processor, {}, fmt::format("invalid message type {}", type)});
    }
    // The name is under the same limits as an argument, but a name that is too long ends the
    // connection, as there is nothing yet to address an answer with.
    name = c.read_string();
    seq = c.read_i32();
  } catch (const TTransportException& e) {
    return unexpected(transport_failure(e));
  } catch (const std::exception& e) {
    return unexpected(WireFailure{WireFailure::Reason::Processor, {}, e.what()});
  }

  // Two layers are needed: the inner one turns a failed call into an application exception, and
  // sending that can itself fail. An exception thrown inside a catch block is not seen by its
  // sibling blocks, so the outer layer takes it.
  try {
    try {
      const auto method =
          std::find_if(kMethods.begin(), kMethods.end(), [&](const Method& m) { return m.name == name; });
      if (method != kMethods.end()) {
        const ArgValues args = c.read_args(method->args, method->fields);
        method->run(c, name, seq, args, handler);
      } else if (name == kPayArticle) {
        c.read_pay_article_args();
      } else {
        // The body is read past so that the next message starts where it should.
        try {
          // Only protocol errors are swallowed here; if the stream breaks while skipping, the
          // transport exception passes on and no answer is tried.
          c.skip_struct(1);
        } catch (const TProtocolException&) {
          // Unreadable: answered all the same; the next header read decides whether it goes on.
        }
        c.exception(name, seq, TApplicationException::UNKNOWN_METHOD, fmt::format("unknown method {}", name));
      }
    } catch (const TTransportException&) {
      throw;
    } catch (const std::exception& e) {
      c.exception(name, seq, TApplicationException::UNKNOWN, e.what());
    }
  } catch (const TTransportException& e) {
    return unexpected(transport_failure(e));
  }
  // Success means that the message was answered, also when the answer was an exception, so the
  // caller may go on to the next one.
  return {};
}

}  // namespace kestro::rpc
