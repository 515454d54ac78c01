#pragma once

// What the games' RPC needs of the launcher's launch state, and no more: the sessions the
// launches registered (looked up, marked connected, found by instance) and the one listener slot
// per kind. The launcher state provides it; the servers never see the rest of it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/expected.hpp"

namespace kestro::rpc {

// The two kinds of listener: games whose numeric id is 1 speak the retro text protocol, every
// other game DodeService.
enum class RpcKind : std::uint8_t { Standard, Retro };

// "standard" / "retro": the word of the listener texts and events.
std::string_view kind_word(RpcKind kind) noexcept;

// What a launched game may ask for, as its launch registered it; the fields the servers answer from.
struct RpcSession {
  std::string instance_id;
  std::string game_token;
  std::string game_uid;
  std::string language;
  std::optional<std::string> game_account_id;
  std::optional<std::uint16_t> server_port;
  std::uint32_t instance_number = 0;
  std::int32_t auto_connect_type = 0;
  bool update_available = false;
};

// A started listener as its slot keeps it: `task` owns what keeps its accept loop running.
struct RpcListenerSlot {
  std::shared_ptr<void> task;
  std::uint16_t port = 0;
  RpcKind kind = RpcKind::Standard;
};

// Every operation takes one lock of the state for one in-memory step and never waits on I/O, so
// connection threads call them directly.
class RpcState {
 public:
  virtual ~RpcState() = default;

  virtual std::optional<RpcSession> lookup_rpc_session(std::string_view session_id) const = 0;
  // The game of the session completed its handshake: the session is noted as connected, the
  // instance's handshake monitor cancelled and its status made connected. False when the session
  // is unknown or its instance is no longer registered.
  virtual bool mark_rpc_connected(std::string_view session_id) = 0;
  // The session id registered for the instance.
  virtual std::optional<std::string> instance_session(std::string_view instance_id) const = 0;
  // Moves after every change to the sessions, the instances and their connected marks: what a
  // connection learnt from the calls above (read this first) holds while it stays the same, so a
  // game calling in a loop is answered without a lock.
  virtual std::uint64_t generation() const noexcept = 0;

  using ListenerStarter = std::function<Expected<RpcListenerSlot, std::string>()>;
  // The port of the kind's listener; when the slot is empty `start` runs under the slot's lock
  // (one listener however many ask at once) and fills it; its failure leaves the slot empty.
  virtual Expected<std::uint16_t, std::string> obtain_listener(RpcKind kind, const ListenerStarter& start) = 0;
  // Empties the slot when it still holds the listener on `port`.
  virtual bool clear_listener(RpcKind kind, std::uint16_t port) = 0;
};

}  // namespace kestro::rpc
