#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json/shape.hpp"

namespace kestro::shapetest {

namespace json = kestro::json;

enum class Mode { Quick, Deep };
constexpr auto json_enum(const Mode*) {
  return json::enumeration<Mode>("Mode", std::pair{"quick", Mode::Quick}, std::pair{"deep", Mode::Deep});
}

struct Part {
  std::string name;
};
constexpr auto json_record(const Part*) { return json::record<Part>("Part", json::field("name", &Part::name)); }

// One member of each kind the kit reads and writes differently.
struct Order {
  std::string id;
  std::optional<std::uint32_t> count;  // optional: absent or null when read, left out when empty
  std::int64_t offset = 0;             // defaulted: may be absent when read, always written
  std::optional<std::string> note;     // written as null when empty
  std::vector<Part> parts;             // left out when empty
  Mode mode = Mode::Quick;
  std::map<std::string, std::vector<double>> weights;
};
constexpr auto json_record(const Order*) {
  using R = Order;
  return json::record<R>("Order", json::field("id", &R::id), json::field("count", &R::count),
                         json::field("offset", &R::offset).defaulted(), json::field("note", &R::note).write_null(),
                         json::field("parts", &R::parts).defaulted().omit_empty(), json::field("mode", &R::mode),
                         json::field("weights", &R::weights));
}

struct OtherPart {
  int size = 0;
};
constexpr auto json_record(const OtherPart*) {
  return json::record<OtherPart>("Part", json::field("size", &OtherPart::size));
}

nlohmann::json member(const char* name, nlohmann::json type, bool optional) {
  return {{"name", name}, {"type", std::move(type)}, {"optional", optional}};
}

// What the page is told of a record: what the kit writes, and where the kit reads more (absent
// or null members), a read form of its own; records and enumerations are named once.
TEST(JsonShape, RecordsAreDescribedAsTheKitWritesAndReadsThem) {
  json::ShapeBook book;
  EXPECT_EQ(json::shape_of<std::vector<Order>>(book, json::Flow::Write),
            (nlohmann::json{{"array", {{"ref", "Order"}}}}));
  EXPECT_EQ(json::shape_of<Order>(book, json::Flow::Read), (nlohmann::json{{"ref", "OrderInput"}}));
  EXPECT_EQ(json::shape_of<std::optional<Part>>(book, json::Flow::Read),
            (nlohmann::json{{"nullable", {{"ref", "Part"}}}}));

  const nlohmann::json weights = {{"map", {{"array", "number"}}}};
  const nlohmann::json parts = {{"array", {{"ref", "Part"}}}};
  const std::map<std::string, nlohmann::json> expected = {
      {"Mode", {{"enum", {"quick", "deep"}}}},
      {"Part", {{"fields", {member("name", "string", false)}}}},
      {"Order",
       {{"fields",
         {member("id", "string", false), member("count", "unsigned", true), member("offset", "integer", false),
          member("note", {{"nullable", "string"}}, false), member("parts", parts, true),
          member("mode", {{"ref", "Mode"}}, false), member("weights", weights, false)}}}},
      {"OrderInput",
       {{"fields",
         {member("id", "string", false), member("count", {{"nullable", "unsigned"}}, true),
          member("offset", "integer", true), member("note", {{"nullable", "string"}}, true),
          member("parts", parts, true), member("mode", {{"ref", "Mode"}}, false), member("weights", weights, false)}}}},
  };
  EXPECT_EQ(book.definitions(), expected);
}

// Two records that call themselves by one name would be one type to the page.
TEST(JsonShape, TwoTypesOfOneNameAreRefused) {
  json::ShapeBook book;
  (void)json::shape_of<Part>(book, json::Flow::Write);
  EXPECT_THROW((void)json::shape_of<OtherPart>(book, json::Flow::Write), std::logic_error);
}

}  // namespace kestro::shapetest
