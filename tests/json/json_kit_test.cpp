/*
 * Checks the kestro::json library on small records declared here: reading from text and from an
 * already parsed nlohmann value, writing in compact, pretty and export form, formatting doubles
 * and keeping ordered maps. A json_record or json_enum overload beside a type lists its members or
 * names, and the library reads and writes the type by that list. The reading tests turn a result
 * or its error into one string, and many expected strings are edits of kDefaultCompact, so a
 * changed initial value or field order in Wire shows in many cases at once.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "support/expected_of.hpp"

namespace kestro::jsontest {

namespace json = kestro::json;

enum class Layout { Single, Split };
// The pointer parameter has no name, since its type alone picks the overload. Names are matched
// exactly: "split" reads, "Split" is refused as an unknown variant. A variant may also come as a
// one-member object, {"split":null}.
constexpr auto json_enum(const Layout*) {
  return json::enumeration<Layout>("Layout", std::pair{"single", Layout::Single}, std::pair{"split", Layout::Split});
}

// A nested record with each kind of member presence.
struct Schedule {
  // The initial values here fill in for absent defaulted members: {"startHour":3} gives enabled
  // false and an end hour of 6.
  bool enabled = false;
  // This 0 does not make the member optional in JSON: its field is not defaulted(), so an object
  // without startHour is refused.
  std::uint8_t start_hour = 0;
  std::uint8_t end_hour = 6;
  std::optional<std::string> note;
};
constexpr auto json_record(const Schedule*) {
  using R = Schedule;
  // The order of the fields is the order of writing and of the array form: [true,2,3,"n"] fills
  // the four from left to right, and [false,9] leaves the last two at their defaults. [true]
  // fails, because the second, startHour, is required.
  return json::record<R>("Schedule", json::field("enabled", &R::enabled).defaulted(),
                         json::field("startHour", &R::start_hour), json::field("endHour", &R::end_hour).defaulted(),
                         json::field("note", &R::note).defaulted());
}

// A top-level record read like a settings document: every member may be absent or null.
struct Wire {
  // Several initial values differ from an empty or zero one ("fr", 4, ["a"]), so a result shows
  // whether a member kept its default or was cleared.
  std::string language = "fr";
  std::optional<std::uint64_t> limit;
  std::uint8_t count = 4;
  // Enabled and the start hour differ from Schedule's own false and 0, which tells replacing from
  // merging: {"schedule":{"startHour":3}} comes out with enabled false, so a nested record starts
  // from Schedule's defaults and not from this value.
  Schedule schedule{.enabled = true, .start_hour = 1, .end_hour = 6, .note = std::nullopt};
  std::vector<std::string> tags{"a"};
  Layout layout = Layout::Single;
  std::map<std::string, std::int32_t> scores;
  std::uint32_t width = 0;
  std::int64_t offset = 0;
};
constexpr auto json_record(const Wire*) {
  using R = Wire;
  // optional() keeps the initial value when a member is absent or null. limit does without it, as
  // a std::optional is then simply empty. write_nulls() has that empty limit written as null, but
  // does not reach into the nested Schedule, whose empty note stays out. The nine fields are the
  // "9 elements" in the array form's error.
  return json::record<R>("Wire", json::field("language", &R::language).optional(), json::field("limit", &R::limit),
                         json::field("count", &R::count).optional(), json::field("schedule", &R::schedule).optional(),
                         json::field("tags", &R::tags).optional(), json::field("layout", &R::layout).optional(),
                         json::field("scores", &R::scores).optional(), json::field("width", &R::width).optional(),
                         json::field("offset", &R::offset).optional())
      .write_nulls();
}

// The text of a default Wire, spelled out by hand: it has to follow Wire's initial values and the
// order of its fields. Cases edit it with replace(), so the pieces they look for must stay in it.
const std::string kDefaultCompact =
    R"({"language":"fr","limit":null,"count":4,"schedule":{"enabled":true,"startHour":1,"endHour":6},)"
    R"("tags":["a"],"layout":"single","scores":{},"width":0,"offset":0})";

// One string carries either outcome. The two cannot be confused, as a compact Wire starts with a
// brace and an error with "ERR ".
std::string parse_to_compact(const std::string& text) {
  auto r = json::parse<Wire>(text);
  if (!r) return "ERR " + r.error().text();
  return json::to_compact(*r);
}

struct Case {
  // Becomes the last part of the test's name in gtest, so it must be unique and made of letters,
  // digits and underscores.
  const char* name;
  std::string input;
  std::string expected;  // compact form of the result, or "ERR " and the error text
};

// gtest finds this by argument-dependent lookup; without it, a parameter would be printed as the
// raw bytes of the object.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class TextForm : public ::testing::TestWithParam<Case> {};

TEST_P(TextForm, ReadsOrRejects) {
  const Case& c = GetParam();
  EXPECT_EQ(parse_to_compact(c.input), c.expected) << c.input;
}

// nested(3) is {"unknown":[[]]}, one object and two arrays. `levels` has to be 2 or more: 1 leaves
// the member without a value, and 0 turns -1 into a huge size. The prefix takes 11 columns, so in
// nested(128) the 127th bracket, which opens level 128, stands at column 138, where the error is
// expected.
std::string nested(int levels) {
  // `levels` counts the top-level object too.
  return R"({"unknown":)" + std::string(static_cast<std::size_t>(levels - 1), '[') +
         std::string(static_cast<std::size_t>(levels - 1), ']') + "}";
}

// Changes the first occurrence. When `from` is not there, find() returns npos and replace() throws
// std::out_of_range, so an edit that no longer fits does not pass as an unchanged text.
std::string replace(std::string s, const std::string& from, const std::string& to) {
  s.replace(s.find(from), from.size(), to);
  return s;
}

// Columns count from 1 and often name the last character read: in {"count":300} the number fills
// columns 10 to 12 and the error says 12. Size decides the kind of number error: 4294967296 is
// still an integer, so u32 reports an invalid value, but 18446744073709551616 is past 64 bits, is
// read as floating point and reports an invalid type. A repeated record member is an error, while
// a repeated key in the scores map takes the later value.
INSTANTIATE_TEST_SUITE_P(
    Kit, TextForm,
    ::testing::Values(
        Case{"empty_object", "{}", kDefaultCompact},
        Case{
            "all_null",
            R"({"language":null,"limit":null,"count":null,"schedule":null,"tags":null,"layout":null,"scores":null,"width":null,"offset":null})",
            kDefaultCompact},
        Case{"array_of_nulls", "[null,null,null,null,null,null,null,null,null]", kDefaultCompact},
        Case{"surrounding_white_space", " \t\r\n{}\n  \r\n", kDefaultCompact},
        Case{"values_replace_defaults",
             R"({"language":"","limit":0,"count":0,"tags":[],"layout":"split","scores":{"x":-5,"x":7,"b":1}})",
             R"({"language":"","limit":0,"count":0,"schedule":{"enabled":true,"startHour":1,"endHour":6},"tags":[],)"
             R"("layout":"split","scores":{"b":1,"x":7},"width":0,"offset":0})"},
        Case{"nested_record_is_taken_whole", R"({"schedule":{"startHour":3}})",
             replace(kDefaultCompact, R"("enabled":true,"startHour":1)", R"("enabled":false,"startHour":3)")},
        Case{"nested_record_as_array", R"({"schedule":[true,2,3,"n"]})",
             replace(kDefaultCompact, R"("startHour":1,"endHour":6})", R"("startHour":2,"endHour":3,"note":"n"})")},
        Case{"nested_array_short_default_tail", R"({"schedule":[false,9]})",
             replace(kDefaultCompact, R"("enabled":true,"startHour":1,"endHour":6})",
                     R"("enabled":false,"startHour":9,"endHour":6})")},
        Case{"one_member_enum_object", R"({"layout":{"split":null}})", replace(kDefaultCompact, "single", "split")},
        Case{"unknown_members_skipped", R"({"zzz":{"a":[1,2,{"b":null}]},"count":9,"yyy":"q"})",
             replace(kDefaultCompact, R"("count":4)", R"("count":9)")},
        // A skipped value is only checked to be well-formed: no number is too large to skip.
        Case{"unknown_members_with_numbers_beyond_range",
             R"({"zzz":1e999,"count":9,"yyy":[-1E+400,123456789012345678901234567890e99999999999999999999]})",
             replace(kDefaultCompact, R"("count":4)", R"("count":9)")},
        Case{"known_member_beyond_range", R"({"limit":1e999})", "ERR number out of range at line 1 column 14"},
        Case{"malformed_number_in_unknown_member", R"({"zzz":1e})", "ERR invalid number at line 1 column 10"},
        Case{"integer_limits",
             R"({"limit":18446744073709551615,"count":255,"width":4294967295,"offset":-9223372036854775808})",
             replace(replace(replace(replace(kDefaultCompact, R"("limit":null)", R"("limit":18446744073709551615)"),
                                     R"("count":4)", R"("count":255)"),
                             R"("width":0)", R"("width":4294967295)"),
                     R"("offset":0)", R"("offset":-9223372036854775808)")},
        Case{"string_escapes_and_surrogates", R"({"language":"a\"b\\c\/d\n\t\u00e9\ud83d\ude00\u0001"})",
             replace(kDefaultCompact, R"("language":"fr")",
                     "\"language\":\"a\\\"b\\\\c/d\\n\\t\xC3\xA9\xF0\x9F\x98\x80\\u0001\"")},
        Case{"raw_utf8_kept", "{\"language\":\"\xE6\x97\xA5\xE6\x9C\xAC\"}",
             replace(kDefaultCompact, R"("language":"fr")", "\"language\":\"\xE6\x97\xA5\xE6\x9C\xAC\"")},
        Case{"nesting_127_levels", nested(127), kDefaultCompact},

        Case{"empty_text", "", "ERR EOF while parsing a value at line 1 column 0"},
        Case{"null_document", "null", "ERR invalid type: null, expected struct Wire at line 1 column 4"},
        Case{"string_document", R"("x")", "ERR invalid type: string \"x\", expected struct Wire at line 1 column 3"},
        Case{"byte_order_mark", "\xEF\xBB\xBF{}", "ERR expected value at line 1 column 1"},
        Case{"trailing_characters", "{} x", "ERR trailing characters at line 1 column 4"},
        Case{"second_document", "{}{}", "ERR trailing characters at line 1 column 3"},
        Case{"duplicate_field", R"({"language":null,"language":"de"})",
             "ERR duplicate field `language` at line 1 column 28"},
        Case{"missing_field", R"({"schedule":{"enabled":true}})", "ERR missing field `startHour` at line 1 column 28"},
        Case{"null_inside_nested_record", R"({"schedule":{"startHour":null}})",
             "ERR invalid type: null, expected u8 at line 1 column 29"},
        Case{"wrong_type_string_for_u8", R"({"count":"x"})",
             "ERR invalid type: string \"x\", expected u8 at line 1 column 12"},
        Case{"wrong_type_bool_for_string", R"({"language":true})",
             "ERR invalid type: boolean `true`, expected a string at line 1 column 16"},
        Case{"wrong_type_map_for_list", R"({"tags":{}})",
             "ERR invalid type: map, expected a sequence at line 1 column 9"},
        Case{"u8_too_large", R"({"count":300})", "ERR invalid value: integer `300`, expected u8 at line 1 column 12"},
        Case{"u8_negative", R"({"count":-1})", "ERR invalid value: integer `-1`, expected u8 at line 1 column 11"},
        Case{"u8_fraction", R"({"count":1.0})",
             "ERR invalid type: floating point `1.0`, expected u8 at line 1 column 12"},
        Case{"u8_exponent", R"({"count":1e3})",
             "ERR invalid type: floating point `1000.0`, expected u8 at line 1 column 12"},
        Case{"u32_past_limit", R"({"width":4294967296})",
             "ERR invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
        Case{"u64_past_limit", R"({"limit":18446744073709551616})",
             "ERR invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 29"},
        Case{"i64_below_limit", R"({"offset":-9223372036854775809})",
             "ERR invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 30"},
        Case{"unknown_variant", R"({"layout":"Split"})",
             "ERR unknown variant `Split`, expected `single` or `split` at line 1 column 17"},
        Case{"enum_wrong_type", R"({"layout":1})", "ERR expected value at line 1 column 11"},
        Case{"array_form_short", "[null,null]",
             "ERR invalid length 2, expected struct Wire with 9 elements at line 1 column 11"},
        Case{"array_form_long", "[null,null,null,null,null,null,null,null,null,null]",
             "ERR trailing characters at line 1 column 47"},
        Case{"nested_array_missing_required", R"({"schedule":[true]})",
             "ERR invalid length 1, expected struct Schedule with 4 elements at line 1 column 18"},
        Case{"nesting_128_levels", nested(128), "ERR recursion limit exceeded at line 1 column 138"},
        Case{"line_and_column", "{\n  \"count\": 300\n}",
             "ERR invalid value: integer `300`, expected u8 at line 2 column 14"},
        Case{"malformed_unknown_member", R"({"zzz":[1,}})", "ERR expected value at line 1 column 11"},
        Case{"trailing_comma", R"({"count":1,})", "ERR trailing comma at line 1 column 12"},
        Case{"unquoted_key", R"({count:1})", "ERR key must be a string at line 1 column 2"},
        Case{"leading_zero", R"({"count":01})", "ERR invalid number at line 1 column 11"},
        Case{"bad_literal", R"({"limit":nul})", "ERR expected ident at line 1 column 13"},
        Case{"unterminated_string", R"({"language":"ab)", "ERR EOF while parsing a string at line 1 column 15"},
        Case{"unterminated_object", R"({"count":1)", "ERR EOF while parsing an object at line 1 column 10"},
        Case{"control_character", "{\"language\":\"a\x01\"}",
             "ERR control character (\\u0000-\\u001F) found while parsing a string at line 1 column 15"},
        Case{"invalid_escape", R"({"language":"\q"})", "ERR invalid escape at line 1 column 15"},
        Case{"lone_leading_surrogate", R"({"language":"\ud83dx"})",
             "ERR lone leading surrogate in hex escape at line 1 column 19"},
        Case{"lone_trailing_surrogate", R"({"language":"\ude00"})",
             "ERR invalid unicode code point at line 1 column 19"},
        Case{"invalid_utf8", "{\"language\":\"a\xC3\x28\"}", "ERR invalid unicode code point at line 1 column 15"},
        Case{"overlong_utf8", "{\"language\":\"\xC0\xAF\"}", "ERR invalid unicode code point at line 1 column 14"},
        Case{"invalid_utf8_in_skipped_member", "{\"zzz\":\"\xFF\"}",
             "ERR invalid unicode code point at line 1 column 9"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the value form: an already parsed argument ----

std::string from_value_to_compact(const nlohmann::json& value) {
  auto r = json::from_value<Wire>(value);
  if (!r) return "ERR " + r.error().text();
  return json::to_compact(*r);
}

// A parsed value no longer knows where its text stood, so these errors end without a line and
// column.
TEST(ValueForm, ErrorsCarryNoPositionAndFollowByteOrder) {
  // Both members are faulty; "count" sorts before "layout", so its fault is the one reported.
  EXPECT_EQ(from_value_to_compact(nlohmann::json::parse(R"({"layout":"Split","count":300})")),
            "ERR invalid value: integer `300`, expected u8");
  // nlohmann keeps 1.0 as a floating point number, so u8 refuses it although its value is whole.
  EXPECT_EQ(from_value_to_compact(nlohmann::json::parse(R"({"count":1.0})")),
            "ERR invalid type: floating point `1.0`, expected u8");
  EXPECT_EQ(from_value_to_compact(nlohmann::json::parse("[null,null]")),
            "ERR invalid length 2, expected struct Wire with 9 elements");
  // The length is the full count, 11, where the text form stops at the tenth element and reports
  // trailing characters.
  EXPECT_EQ(from_value_to_compact(nlohmann::json::parse("[null,null,null,null,null,null,null,null,null,null,7]")),
            "ERR invalid length 11, expected fewer elements in array");
}

// nlohmann's parser has already dropped the first "language" when from_value() gets the object, so
// the duplicate error of the text form cannot arise here.
TEST(ValueForm, LaterDuplicateStandsAndValuesRead) {
  EXPECT_EQ(from_value_to_compact(nlohmann::json::parse(R"({"language":"a","language":"b"})")),
            replace(kDefaultCompact, R"("language":"fr")", R"("language":"b")"));
  // nlohmann holds the first number as unsigned and -3 as signed, so both of its integer kinds are
  // read.
  EXPECT_EQ(from_value_to_compact(nlohmann::json::parse(R"({"limit":18446744073709551615,"offset":-3})")),
            replace(replace(kDefaultCompact, R"("limit":null)", R"("limit":18446744073709551615)"), R"("offset":0)",
                    R"("offset":-3)"));
  EXPECT_EQ(from_value_to_compact(nlohmann::json::object()), kDefaultCompact);
}

// ---- writers ----

TEST(Writers, PrettyFormIsIndentedWithoutFinalNewline) {
  Wire w;
  // An empty list beside a filled map shows both layouts: [] stays on its line, while the entry in
  // scores goes two spaces deeper.
  w.tags.clear();
  w.scores = {{"k", 1}};
  w.limit = 7;
  EXPECT_EQ(json::to_pretty(w),
            "{\n"
            "  \"language\": \"fr\",\n"
            "  \"limit\": 7,\n"
            "  \"count\": 4,\n"
            "  \"schedule\": {\n"
            "    \"enabled\": true,\n"
            "    \"startHour\": 1,\n"
            "    \"endHour\": 6\n"
            "  },\n"
            "  \"tags\": [],\n"
            "  \"layout\": \"single\",\n"
            "  \"scores\": {\n"
            "    \"k\": 1\n"
            "  },\n"
            "  \"width\": 0,\n"
            "  \"offset\": 0\n"
            "}");
  // The writer is used directly, without a record: an object closed before it has a member gets no
  // line break.
  json::Writer empty(json::Style::Pretty);
  empty.begin_object();
  empty.end_object();
  EXPECT_EQ(empty.str(), "{}");
}

TEST(Writers, OptionalMembersFollowTheRecordsNullRule) {
  Schedule s;
  EXPECT_EQ(json::to_compact(s), R"({"enabled":false,"startHour":0,"endHour":6})");
  s.note = "x";
  EXPECT_EQ(json::to_compact(s), R"({"enabled":false,"startHour":0,"endHour":6,"note":"x"})");
  EXPECT_EQ(json::to_compact(Wire{}), kDefaultCompact);  // Wire writes its empty limit as null
}

TEST(Writers, ExportSortsEveryObjectByName) {
  Wire w;
  // The note makes all four nested members present. Schedule's record lists startHour second and
  // the export puts it last, so the sorting reaches nested objects too.
  w.schedule.note = "n";
  EXPECT_EQ(json::to_export(w).dump(),
            R"({"count":4,"language":"fr","layout":"single","limit":null,"offset":0,)"
            R"("schedule":{"enabled":true,"endHour":6,"note":"n","startHour":1},"scores":{},"tags":["a"],"width":0})");
}

TEST(Writers, StringsAreEscapedAndUtf8KeptRaw) {
  json::Writer w;
  w.string_value(std::string("q\"b\\s\b\f\n\r\t\x01\x1f\x7f\xC3\xA9", 15));
  EXPECT_EQ(w.str(), "\"q\\\"b\\\\s\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xC3\xA9\"");
  json::Writer bad;
  // 0xFF cannot occur in UTF-8 and comes out as U+FFFD, the bytes EF BF BD. The literal is split
  // because \xFFb would be read as one hexadecimal escape.
  bad.string_value(
      "a\xFF"
      "b");
  EXPECT_EQ(bad.str(),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

// The escape scan looks at eight bytes at a time: a byte that needs attention is found at
// every offset of a long text, and the text comes out as another writer would write it.
TEST(Writers, LongStringsAreEscapedAtEveryOffset) {
  for (const std::string& special :
       std::vector<std::string>{"\"", "\\", "\n", std::string(1, '\x1f'), "\xC3\xA9", "\xE2\x82\xAC", "\x7f"}) {
    // Offsets 0 to 23 start the special text at every position of three blocks of eight. The 19
    // letters behind it make the scan go on after the find: at offset 0 a one-byte special gives
    // 20 bytes, two blocks and four left over.
    for (std::size_t at = 0; at < 24; ++at) {
      const std::string text = std::string(at, 'a') + special + std::string(19, 'z');
      json::Writer w;
      w.string_value(text);
      // nlohmann's dump() is the reference: by default it too leaves UTF-8 and 0x7f as they are.
      EXPECT_EQ(w.str(), nlohmann::json(text).dump()) << at;
    }
  }
}

struct Tagged {
  std::string name;
  std::vector<std::string> tags;
  std::string note;
};
constexpr auto json_record(const Tagged*) {
  using R = Tagged;
  // omit_empty() goes with defaulted(): a member left out on writing is absent on reading, and
  // without a default that would be an error.
  return json::record<R>("Tagged", json::field("name", &R::name),
                         json::field("tags", &R::tags).defaulted().omit_empty(),
                         json::field("note", &R::note).defaulted().omit_empty());
}

TEST(Writers, EmptyMembersCanBeLeftOut) {
  EXPECT_EQ(json::to_compact(Tagged{"a", {}, ""}), R"({"name":"a"})");
  EXPECT_EQ(json::to_compact(Tagged{"a", {"x"}, "n"}), R"({"name":"a","tags":["x"],"note":"n"})");
  // A long list (which reserves its text from its first elements) comes out whole.
  std::vector<Tagged> many(500, Tagged{"a", {}, ""});
  // The first element is far longer than the other 499, so a size estimated from the first ones
  // does not fit the rest. The tag on the last element shows that the end of the text arrived.
  many[0].note = std::string(300, 'n');
  many.back().tags = {"last"};
  const std::string text = json::to_compact(many);
  auto back = json::parse<std::vector<Tagged>>(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->size(), 500u);
  EXPECT_EQ(back->back().tags, std::vector<std::string>{"last"});
}

struct WithPath {
  std::filesystem::path path;
};
constexpr auto json_record(const WithPath*) {
  return json::record<WithPath>("WithPath", json::field("path", &WithPath::path));
}

// A file name on Linux may hold bytes that are not UTF-8. string_value() replaces such a byte, but
// a path changed that way would name another file, so writing it throws.
TEST(Writers, PathThatIsNotUtf8CannotBeWritten) {
  WithPath p{"/home/\xFF"};
  try {
    (void)json::to_compact(p);
    FAIL() << "expected an error";
  } catch (const json::Error& e) {
    EXPECT_EQ(e.text(), "path contains invalid UTF-8 characters");
  }
  EXPECT_EQ(json::to_compact(WithPath{"/home/\xC3\xA9"}), "{\"path\":\"/home/\xC3\xA9\"}");
}

TEST(Writers, WrittenRecordReadsBackEqual) {
  Wire w;
  w.language = "d\"e\n\xE2\x82\xAC";
  // A double cannot hold UINT64_MAX exactly, so a detour through floating point would change it.
  w.limit = UINT64_MAX;
  // Zero differs from Wire's default of 4, as the end hour of 0 below differs from 6: a member
  // lost on the way would come back as its default and show.
  w.count = 0;
  w.schedule = {false, 23, 0, "x"};
  w.tags = {"", "b"};
  w.layout = Layout::Split;
  w.scores = {{"a", -1}, {"b", INT32_MAX}};
  w.width = UINT32_MAX;
  w.offset = INT64_MIN;
  for (const std::string& text : {json::to_compact(w), json::to_pretty(w)}) {
    auto back = json::parse<Wire>(text);
    ASSERT_TRUE(back) << back.error().text();
    // Wire has no operator==, so equal compact text stands for equal records.
    EXPECT_EQ(json::to_compact(*back), json::to_compact(w));
  }
}

TEST(Writers, FloatsKeepAFractionOrExponent) {
  // A whole number keeps ".0", so that it reads back as floating point and not as an integer. At
  // the large end 1e15 is written out with its zeros and 1e16 takes the exponent; at the small end
  // 0.001 is plain and 1e-7 is not. Negative zero keeps its sign.
  const std::pair<double, const char*> cases[] = {
      {100.0, "100.0"},     {1.5, "1.5"},
      {0.001, "0.001"},     {1e-7, "1e-7"},
      {1.5e300, "1.5e300"}, {-2.0, "-2.0"},
      {0.0, "0.0"},         {-0.0, "-0.0"},
      {1e16, "1e16"},       {123456789012.5, "123456789012.5"},
      {0.1, "0.1"},         {1e15, "1000000000000000.0"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(json::format_double(v), text) << v;
}

}  // namespace kestro::jsontest

namespace kestro::jsontest {

TEST(OrderedMaps, KeepFirstArrivalOrderAndLaterValue) {
  // The second "z" changes the value where the first one stood, so the order stays z, a, m:
  // neither sorted nor moved to the end.
  auto m = json::parse<json::OrderedMap<int>>(R"({"z":1,"a":2,"z":3,"m":4})");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(json::to_compact(*m), R"({"z":3,"a":2,"m":4})");
  // With the front entry gone, "m" sits one place earlier, and find() still has to reach it by
  // name.
  EXPECT_TRUE(m->erase("z"));
  EXPECT_EQ(*m->find("m"), 4);
  EXPECT_EQ(json::to_compact(*m), R"({"a":2,"m":4})");
  // A record accepts an array in place of an object, but a map does not: the error points at the
  // opening bracket, column 1.
  EXPECT_EQ(test::error_of(json::parse<json::OrderedMap<int>>("[]")).text(),
            "invalid type: sequence, expected a map at line 1 column 1");
}

}  // namespace kestro::jsontest
