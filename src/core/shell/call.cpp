/*
 * Makes sure a call gets one answer: sending empties the callback, and a reply destroyed or
 * overwritten while it still holds one rejects the call.
 */
#include "core/shell/call.hpp"

#include <fmt/format.h>

#include "core/json/writer.hpp"

namespace kestro::shell {

Answer Answer::reject_text(std::string_view text) {
  json::Writer w(json::Style::Compact);
  w.string_value(text);
  return {false, w.take()};
}

// A moved-from std::function is left unspecified, so the source is cleared; otherwise it could
// answer too.
Reply::Reply(Reply&& other) noexcept : fn_(std::move(other.fn_)), command_(other.command_) { other.fn_ = nullptr; }

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    abandon();
    fn_ = std::move(other.fn_);
    other.fn_ = nullptr;
    command_ = other.command_;
  }
  return *this;
}

Reply::~Reply() { abandon(); }

void Reply::send(Answer answer) {
  if (!fn_) return;
  // Taken out before the call, so a send from within the callback does nothing.
  Fn fn = std::move(fn_);
  fn_ = nullptr;
  fn(std::move(answer));
}

void Reply::abandon() noexcept {
  if (!fn_) return;
  try {
    send(Answer::reject_text(fmt::format("Command {} ended without an answer", command_)));
  } catch (...) {
    // The caller's channel is gone; nothing is left to tell.
  }
}

void answer_unknown_command(CommandCall& call) {
  call.reply.send(Answer::reject_text(fmt::format("Command {} not found", call.name)));
}

}  // namespace kestro::shell
