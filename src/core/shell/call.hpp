#pragma once

// A call of the web UI as the shell delivers it: the command's name, its arguments, the window
// it came from and the channel its one answer goes back through.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestro::shell {

// One answer to a call: the compact JSON text of the value that resolves it, or of the value that
// rejects it.
struct Answer {
  bool ok = false;
  std::string json;

  static Answer resolve(std::string json) { return {true, std::move(json)}; }
  static Answer reject(std::string json) { return {false, std::move(json)}; }
  // Rejects with `text` as a JSON string.
  static Answer reject_text(std::string_view text);
};

// The reply channel of one call. The first answer is delivered and later ones are dropped; a
// reply destroyed unanswered (a task dropped at shutdown) delivers a rejection, so no caller
// waits forever.
class Reply {
 public:
  using Fn = std::function<void(Answer)>;

  Reply() = default;
  explicit Reply(Fn fn) : fn_(std::move(fn)) {}
  Reply(Reply&& other) noexcept;
  Reply& operator=(Reply&& other) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void send(Answer answer);
  bool pending() const noexcept { return static_cast<bool>(fn_); }
  // The command named in the rejection of an unanswered reply.
  void set_command(std::string_view name) noexcept { command_ = name; }

 private:
  void abandon() noexcept;

  Fn fn_;
  std::string_view command_;
};

// A call made with a byte body instead of an argument object.
struct BytesPayload {
  std::vector<std::uint8_t> bytes;
};
// An argument object still in its text form; it is parsed on the runtime, not by the caller.
struct JsonText {
  std::string text;
};
using Payload = std::variant<nlohmann::json, JsonText, BytesPayload>;

// The window a call came from, and whether its page is the app's own (served by the app's
// scheme, in the main frame) rather than a remote one.
struct CallingWindow {
  std::string label;
  bool own_page = true;
};

struct CommandCall {
  std::string name;
  Payload payload = nlohmann::json::object();
  Reply reply;
  CallingWindow window{"main"};
};

// The shell's answer to a call whose name no command has: "Command {} not found".
void answer_unknown_command(CommandCall& call);

}  // namespace kestro::shell
