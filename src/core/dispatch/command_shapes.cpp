#include "core/dispatch/command_shapes.hpp"

#include <cctype>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "core/dispatch/refusal_codes.hpp"
#include "core/json/shape.hpp"

namespace kestro::dispatch {

namespace {

void describe_table(const CommandTable& table, json::ShapeBook& book, nlohmann::json& out) {
  for (const Command& row : table.rows()) {
    nlohmann::json command = row.handler->describe(book);
    command["mode"] = command_mode_name(row.mode);
    out[std::string(row.name)] = std::move(command);
  }
}

bool is_identifier(std::string_view name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name.front()))) return false;
  for (const char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '$') return false;
  }
  return true;
}

std::string property(const std::string& name) { return is_identifier(name) ? name : "'" + name + "'"; }

std::string type_text(const nlohmann::json& shape);

std::string member_text(const nlohmann::json& member) {
  return property(member.at("name").get<std::string>()) + (member.at("optional").get<bool>() ? "?: " : ": ") +
         type_text(member.at("type"));
}

std::string type_text(const nlohmann::json& shape) {
  if (shape.is_string()) {
    const std::string kind = shape.get<std::string>();
    if (kind == "integer" || kind == "unsigned") return "number";
    return kind;
  }
  if (shape.contains("ref")) return shape["ref"].get<std::string>();
  if (shape.contains("nullable")) return type_text(shape["nullable"]) + " | null";
  if (shape.contains("map")) return "Record<string, " + type_text(shape["map"]) + ">";
  if (shape.contains("array")) {
    const std::string element = type_text(shape["array"]);
    return element.find(" | ") == std::string::npos ? element + "[]" : "(" + element + ")[]";
  }
  throw std::logic_error("unknown shape " + shape.dump());
}

std::string args_text(const nlohmann::json& args) {
  if (args.empty()) return "Record<string, never>";
  std::string out = "{ ";
  for (const auto& arg : args) out += member_text(arg) + "; ";
  out += "}";
  return out;
}

}  // namespace

nlohmann::json describe_commands(const CommandTable& commands, const CommandTable& plugins) {
  json::ShapeBook book;
  nlohmann::json out = {{"commands", nlohmann::json::object()}};
  describe_table(commands, book, out["commands"]);
  describe_table(plugins, book, out["commands"]);
  out["types"] = book.definitions();
  return out;
}

std::string command_types_module(const nlohmann::json& description) {
  std::string out =
      "// Written by `kestro-invoke --command-types ui/src/bridge` from the core's command table: do not edit.\n"
      "// What each command reads (args) and answers (result), as the core's records say.\n\n"
      "export interface NativeCommands {\n";
  for (const auto& [name, command] : description.at("commands").items()) {
    out += "  " + property(name) + ": {\n    mode: '" + command.at("mode").get<std::string>() +
           "';\n    args: " + args_text(command.at("args")) + ";\n    result: " + type_text(command.at("result")) +
           ";\n  };\n";
  }
  out += "}\n";
  for (const auto& [name, definition] : description.at("types").items()) {
    out += "\n";
    if (definition.contains("enum")) {
      out += "export type " + name + " =";
      for (const auto& value : definition["enum"]) out += "\n  | '" + value.get<std::string>() + "'";
      out += ";\n";
    } else {
      // A type rather than an interface: it then fits the page's records that allow more members.
      out += "export type " + name + " = {\n";
      for (const auto& member : definition.at("fields")) out += "  " + member_text(member) + ";\n";
      out += "};\n";
    }
  }
  return out;
}

std::string command_shapes_file(const nlohmann::json& description) { return description.dump(2) + "\n"; }

std::string refusal_codes_module() {
  std::string out =
      "// Written by `kestro-invoke --command-types ui/src/bridge` from the core's list of codes: do not edit.\n"
      "// Every code the core sends beside a failure's text (docs/refusal-codes.md lists their texts).\n\n"
      "export const CODES = {\n";
  for (const RefusalCode& code : kRefusalCodes) out += fmt::format("  {0}: '{0}',\n", code.name);
  out += "} as const;\n\nexport type Code = keyof typeof CODES;\n";
  return out;
}

}  // namespace kestro::dispatch
