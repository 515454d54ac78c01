/*
 * Registers commands by name, reads their arguments and carries their answers. CommandTable finds
 * the command, ArgSource sorts the payload into object, text or bytes once, and its lookup then
 * fetches members by key. The texts for bad arguments, unmanaged state and escaped exceptions are
 * built here too. Reply delivers one answer and rejects a call that is dropped without one.
 */
#include "core/shell/command.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "core/json/writer.hpp"
#include "core/runtime/runtime.hpp"

namespace kestro {

std::string_view command_mode_name(CommandMode mode) noexcept { return mode == CommandMode::Inline ? "inline" : "task"; }

Answer Answer::reject_text(std::string_view text) {
  json::Writer w(json::Style::Compact);
  w.string_value(text);
  return {false, w.take()};
}

Reply::Reply(Reply&& other) noexcept : fn_(std::move(other.fn_)), command_(other.command_) { other.fn_ = nullptr; }

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    // The call held so far is rejected before its callback is overwritten, or its caller would
    // never hear back.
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

void CommandTable::add(Command command) {
  // Checked before the row is stored, so a refused duplicate leaves the table unchanged.
  if (index_.contains(command.name)) throw std::logic_error(fmt::format("command {} is registered twice", command.name));
  rows_.push_back(std::move(command));
  // The index points at the stored row, so rows_ must keep its elements in place as it grows.
  index_.emplace(rows_.back().name, &rows_.back());
}

const Command* CommandTable::find(std::string_view name) const noexcept {
  const auto it = index_.find(name);
  return it == index_.end() ? nullptr : it->second;
}

namespace command_detail {

ArgSource::ArgSource(const Payload& payload) {
  if (const auto* value = std::get_if<nlohmann::json>(&payload)) {
    // object_ points into the payload, which must outlive this source. A value that is not an
    // object leaves it null, and every lookup then reports Missing.
    if (value->is_object()) object_ = value;
  } else if (const auto* text = std::get_if<JsonText>(&payload)) {
    try {
      parsed_ = json::read_text<nlohmann::json>(text->text);
      if (parsed_.is_object()) object_ = &parsed_;
    } catch (const json::Error& e) {
      // Kept instead of thrown; lookup reports it for every key.
      parse_error_ = e.text();
    }
  } else {
    bytes_ = true;
  }
}

ArgSource::Lookup ArgSource::lookup(std::string_view command, std::string_view key, const nlohmann::json*& member,
                                    std::string& cause) const {
  if (bytes_) {
    cause = fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
    return Lookup::Failed;
  }
  if (!parse_error_.empty()) {
    cause = parse_error_;
    return Lookup::Failed;
  }
  if (object_) {
    const auto it = object_->find(key);
    if (it != object_->end()) {
      member = &*it;
      return Lookup::Found;
    }
  }
  // Missing differs from Failed, so a caller can tell an absent key from unreadable arguments.
  cause = fmt::format("command {} missing required key {}", command, key);
  return Lookup::Missing;
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view cause) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

std::string state_not_managed(std::string_view field, std::string_view command) {
  return fmt::format("state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
                     field, command);
}

Answer escaped(std::string_view command, std::exception_ptr error) {
  // The exception is reported first and then turned into a rejection, so the page gets an answer
  // as well.
  Runtime::report_escaped(fmt::format("command {}", command), error);
  return Answer::reject_text(fmt::format("Command {} failed: {}", command, Runtime::describe(error)));
}

}  // namespace command_detail

}  // namespace kestro
