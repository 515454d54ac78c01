/*
 * Stores the command rows with an index by name, and supplies what handlers need to read arguments
 * and word their errors. ArgSource sorts a payload into object, parse error or bytes once, and
 * each lookup then answers from that result. The remaining functions build the error texts and
 * turn an escaped exception into a rejection.
 */
#include "core/dispatch/command.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "core/json/writer.hpp"
#include "core/runtime/runtime.hpp"

namespace kestro::dispatch {

std::string_view command_mode_name(CommandMode mode) noexcept {
  return mode == CommandMode::Inline ? "inline" : "task";
}

void CommandTable::add(Command command) {
  // Checked before anything is stored, so a duplicate leaves the table as it was.
  if (index_.contains(command.name))
    throw std::logic_error(fmt::format("command {} is registered twice", command.name));
  rows_.push_back(std::move(command));
  // The index holds the address of the stored row, so rows must stay in place once added. The name
  // is read from there because `command` has been moved from.
  index_.emplace(rows_.back().name, &rows_.back());
}

const Command* CommandTable::find(std::string_view name) const noexcept {
  const auto it = index_.find(name);
  return it == index_.end() ? nullptr : it->second;
}

namespace command_detail {

ArgSource::ArgSource(const shell::Payload& payload) {
  if (const auto* value = std::get_if<nlohmann::json>(&payload)) {
    // Borrowed, not copied: the payload must outlive this object. JSON that is no object, such as
    // [1], makes lookups report a missing key.
    if (value->is_object()) object_ = value;
  } else if (const auto* text = std::get_if<shell::JsonText>(&payload)) {
    try {
      parsed_ = json::read_text<nlohmann::json>(text->text);
      // Points into this object's own parsed_, so it holds only while the object stays where it
      // is.
      if (parsed_.is_object()) object_ = &parsed_;
    } catch (const json::Error& e) {
      // Kept rather than thrown; the first lookup reports it, so a command that looks up no key is
      // not stopped by bad JSON.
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
      // A member whose value is null is found too; only an absent key is Missing.
      member = &*it;
      return Lookup::Found;
    }
  }
  cause = fmt::format("command {} missing required key {}", command, key);
  return Lookup::Missing;
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view cause) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

std::string state_not_managed(std::string_view field, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", field,
      command);
}

shell::Answer escaped(std::string_view command, std::exception_ptr error) {
  // Reported in full here as well as answered, since the caller gets only the description.
  Runtime::report_escaped(fmt::format("command {}", command), error);
  return shell::Answer::reject_text(fmt::format("Command {} failed: {}", command, Runtime::describe(error)));
}

}  // namespace command_detail

}  // namespace kestro::dispatch
