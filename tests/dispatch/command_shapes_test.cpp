#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/dispatch/app.hpp"
#include "core/dispatch/command_shapes.hpp"

namespace kestro::dispatch::command_shapes_test {
namespace {

struct Refusal {
  std::string code;
};
constexpr auto json_record(const Refusal*) {
  return json::record<Refusal>("Refusal", json::field("code", &Refusal::code));
}

struct Shelf {
  std::vector<std::optional<std::string>> labels;
  std::optional<std::uint32_t> height;
};
constexpr auto json_record(const Shelf*) {
  using R = Shelf;
  return json::record<R>("Shelf", json::field("labels", &R::labels), json::field("height", &R::height));
}

void forget() {}
Expected<std::uint32_t, std::string> count_items(std::string where, std::optional<bool> deep, App&) {
  return deep.value_or(false) ? 2u : static_cast<std::uint32_t>(where.size());
}
Task<Expected<void, Refusal>> check_shelf(Shelf) { co_return Expected<void, Refusal>{}; }
WrittenJson<std::vector<Shelf>> kept_shelves() { return {"[]"}; }

// Each command is described by its handler: the arguments it reads (an optional one may be left
// out or null), its answer (void is null, a coroutine's value, a kept text as its type) and
// whether it can refuse a call of its own accord, with what.
TEST(CommandShapes, EachCommandIsDescribedByItsHandler) {
  CommandTable table;
  table.add(task_command("forget", &forget));
  table.add(inline_command("count_items", &count_items, arg("where"), arg("deep")));
  table.add(task_command("check_shelf", &check_shelf, arg("shelf")));
  table.add(task_command("kept_shelves", &kept_shelves));
  const nlohmann::json described = describe_commands(table, CommandTable{});
  const nlohmann::json shelf = {{"ref", "Shelf"}};
  const nlohmann::json expected = {
      {"forget", {{"mode", "task"}, {"args", nlohmann::json::array()}, {"result", "null"}, {"rejects", false}}},
      {"count_items",
       {{"mode", "inline"},
        {"args",
         {{{"name", "where"}, {"type", "string"}, {"optional", false}},
          {{"name", "deep"}, {"type", {{"nullable", "boolean"}}}, {"optional", true}}}},
        {"result", "unsigned"},
        {"rejects", true},
        {"rejection", "string"}}},
      {"check_shelf",
       {{"mode", "task"},
        {"args", {{{"name", "shelf"}, {"type", {{"ref", "ShelfInput"}}}, {"optional", false}}}},
        {"result", "null"},
        {"rejects", true},
        {"rejection", {{"ref", "Refusal"}}}}},
      {"kept_shelves",
       {{"mode", "task"}, {"args", nlohmann::json::array()}, {"result", {{"array", shelf}}}, {"rejects", false}}},
  };
  EXPECT_EQ(described["commands"], expected);

  // The page's module: one entry per command, then each record, optional members marked.
  const std::string module = command_types_module(described);
  for (const char* line :
       {"  count_items: {\n    mode: 'inline';\n    args: { where: string; deep?: boolean | null; };\n"
        "    result: number;\n  };\n",
        "export type Shelf = {\n  labels: (string | null)[];\n  height?: number;\n};\n",
        "export type ShelfInput = {\n  labels: (string | null)[];\n  height?: number | null;\n};\n",
        "export type Refusal = {\n  code: string;\n};\n"}) {
    EXPECT_NE(module.find(line), std::string::npos) << line << "\nnot in\n" << module;
  }
}

}  // namespace
}  // namespace kestro::dispatch::command_shapes_test
