#pragma once

// The games' DodeService on one connection: the strict binary protocol, unframed, read and
// written through 4096-byte buffers. The dispatch is our own rather than the generated
// processor's: calls are matched by name whatever their message type, argument structures are
// read field by field (unknown fields skipped, at most 64 levels deep) and checked for their
// required fields by "<Struct>.<field>", and each call gets exactly one answer, flushed once.
// The Thrift headers stay in the source file.

#include <cstdint>
#include <memory>
#include <string>

#include "core/rpc/byte_budget.hpp"
#include "core/util/expected.hpp"

namespace kestro::rpc {

// The one error a method answers to a game: code 3, no details.
struct DodeError {
  std::int32_t code = 3;
};

template <class T>
using DodeAnswer = Expected<T, DodeError>;

// What the service does; the wire layer only reads, dispatches and writes. A method may also
// throw: the game then gets an application exception of type 0 carrying the exception's text.
class DodeServiceHandler {
 public:
  virtual ~DodeServiceHandler() = default;
  virtual DodeAnswer<std::string> connect(const std::string& game_name, const std::string& release_name,
                                          std::int32_t instance_id, const std::string& hash) = 0;
  virtual DodeAnswer<std::string> auth_get_game_token(const std::string& game_session, std::int32_t game_id) = 0;
  virtual DodeAnswer<std::string> auth_get_game_token_with_window_id(const std::string& game_session,
                                                                     std::int32_t game_id, std::int32_t window_id) = 0;
  virtual DodeAnswer<bool> updater_is_update_available(const std::string& game_session) = 0;
  virtual DodeAnswer<std::string> settings_get(const std::string& game_session, const std::string& key) = 0;
  virtual DodeAnswer<void> settings_set(const std::string& game_session, const std::string& key,
                                        const std::string& value) = 0;
  virtual DodeAnswer<std::string> user_info_get(const std::string& game_session) = 0;
  virtual void release_restart_on_exit(const std::string& game_session) = 0;
  virtual void release_exit_and_repair(const std::string& game_session) = 0;
  virtual DodeAnswer<std::string> dode_version_get(const std::string& game_session) = 0;
  virtual bool dode_must_update_get(const std::string& game_session) = 0;
};

// Why a connection cannot go on.
struct WireFailure {
  enum class Reason { Transport, Processor };
  Reason reason;
  // For a transport failure, its kind: Unknown, NotOpen, AlreadyOpen, TimedOut, EndOfFile,
  // NegativeSize or SizeLimit.
  std::string kind;
  std::string message;
};

class DodeConnection {
 public:
  // Owns both descriptors from here on (two handles of one socket: reads go through the first,
  // answers through the second) and closes them when destroyed. A message's texts are at most
  // 1 MiB together; what the connection holds of them beyond 64 KiB comes out of `budget`,
  // shared with the other connections (none: no shared bound), and a message that finds it
  // spent is refused like one with a text over its limit.
  DodeConnection(int read_fd, int write_fd, ByteBudget* budget = nullptr);
  DodeConnection(const DodeConnection&) = delete;
  DodeConnection& operator=(const DodeConnection&) = delete;
  ~DodeConnection();

  // Reads one message, runs its method and writes its one answer (a reply, or an application
  // exception for an unknown method or a call that could not be read or run). Fails when the
  // connection cannot go on: the stream ended or broke (Transport), or the message did not start
  // with a valid strict header (Processor); nothing is answered then.
  Expected<void, WireFailure> serve_one(DodeServiceHandler& handler);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestro::rpc
