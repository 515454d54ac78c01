#pragma once

// What the page is told about the commands: for each one its mode, the arguments it reads and the
// answer it gives, in the shapes of core/json/shape.hpp. The page keeps this description in
// ui/src/bridge/native-commands.json and its TypeScript form in native-commands.ts; a test holds
// both to the table (`kestro-invoke --command-types DIR` writes them anew).

#include <string>

#include <nlohmann/json.hpp>

#include "core/dispatch/command.hpp"

namespace kestro::dispatch {

// {"commands": {NAME: {"mode", "args", "result", "rejects"[, "rejection"]}}, "types": {NAME: ...}},
// the program's commands and the shell's plug-in commands together.
nlohmann::json describe_commands(const CommandTable& commands, const CommandTable& plugins);

// The description as a TypeScript module: the interface NativeCommands ({mode, args, result} by
// command name) and every record and enumeration it names.
std::string command_types_module(const nlohmann::json& description);

// The description as the page keeps it: two-space indent, a final line break.
std::string command_shapes_file(const nlohmann::json& description);

// The codes of core/dispatch/refusal_codes.hpp as the page names them: native-codes.ts, whose
// `CODES` holds each name (the page compares with `CODES.GAME_NOT_FOUND`, never with text of its
// own) and `Code` their type.
std::string refusal_codes_module();

}  // namespace kestro::dispatch
