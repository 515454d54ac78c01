/*
 * Checks the activity commands as a page calls them: JSON arguments go in by command name, and the
 * JSON answer is compared, often byte for byte. Most tests share a fixture that puts events
 * straight into a managed state, so the lists, counts and exports read exactly what the test
 * placed. Queries, the CSV and JSON export texts and the export to a file are covered in turn,
 * with refused arguments and targets beside the accepted ones. The last test leaves the fixture
 * and runs the real kestro-invoke program several times on one folder, where the log must survive
 * from one process to the next.
 */
#include "core/activity/activity_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/activity/activity_queries.hpp"
#include "core/activity/activity_store.hpp"
#include "core/dispatch/app.hpp"
#include "core/dispatch/command.hpp"
#include "support/app_harness.hpp"
#include "support/build_paths.hpp"
#include "support/run_command.hpp"
#include "support/sandbox.hpp"

namespace kestro::activity {
namespace {

// An export's failure as the page receives it: with what the system met (`variant`) and where,
// where the page words it.
std::string export_failed(const std::string& text, const std::string& variant = {}, const std::string& path = {}) {
  // The result is compared as text, so key order matters: nlohmann::json sorts object keys, which
  // gives code, message, params, and inside params path before variant.
  nlohmann::json failure{{"code", "EXPORT_FAILED"}, {"message", text}};
  // Without a variant the params key is left out altogether, even if a path was passed. The table
  // of refused targets relies on this for its two rows with an empty variant.
  if (!variant.empty()) failure["params"] = {{"variant", variant}, {"path", path}};
  return failure.dump();
}

namespace fs = std::filesystem;

// Holds just the activity commands, so the harness answers these without the rest of the
// launcher's command set.
dispatch::CommandTable activity_table() {
  dispatch::CommandTable t;
  register_activity_commands(t);
  return t;
}

// The arguments run id, time, type, while the struct's own order is id, type, time, data; the
// initialiser swaps them back.
ActivityEvent make(std::string id, std::uint64_t ts, ActivityEventType type, ActivityEventData data = {}) {
  return ActivityEvent{std::move(id), type, ts, std::move(data)};
}

// Sets the game uid and leaves the other fields empty, so a test can fill in what it needs
// afterwards.
ActivityEventData for_game(std::string uid) {
  ActivityEventData d;
  d.game_uid = std::move(uid);
  return d;
}

// The log with events placed by the test; no start-up load.
class ActivityCommands : public ::testing::Test {
 protected:
  // The harness receives the same shared pointer the fixture keeps, so an event added through the
  // fixture is seen by the next command. The constructor body runs after the members below are
  // built, so using them here is sound.
  ActivityCommands() { harness.app().states().manage(state); }

  void add(ActivityEvent e) { state->append(std::move(e)); }
  // Ids of the events an answer lists, in its order.
  std::vector<std::string> ids(const std::string& command, const std::string& args) {
    // A refused command fails the test here and yields an empty list. A check that the ids are
    // empty therefore still means that the command succeeded and found nothing.
    const shell::Answer a = harness.call(command, args);
    EXPECT_TRUE(a.ok) << command << " " << args << ": " << a.json;
    std::vector<std::string> out;
    if (!a.ok) return out;
    for (const auto& e : nlohmann::json::parse(a.json)) out.push_back(e.at("id").get<std::string>());
    return out;
  }

  // Members are built in this order and destroyed in reverse, so the sandbox exists before the
  // harness starts and outlives it.
  test::Sandbox sandbox;
  test::AppHarness harness{activity_table()};
  std::shared_ptr<ActivityEventsState> state = std::make_shared<ActivityEventsState>();
};

// The table is pinned by its size and by its first, one middle and last row.
TEST_F(ActivityCommands, TheTypeTable) {
  const shell::Answer a = harness.call("get_activity_event_types");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(nlohmann::json::parse(a.json).size(), 12u);
  // The raw text is compared here because a parsed object would no longer show the order of the
  // keys id, label, icon.
  EXPECT_TRUE(a.json.starts_with(R"([{"id":"game_session","label":"Game Session","icon":"play"},)")) << a.json;
  EXPECT_NE(a.json.find(R"({"id":"download_started","label":"Download Started","icon":"download-cloud"})"),
            std::string::npos);
  EXPECT_TRUE(a.json.ends_with(R"({"id":"launcher_started","label":"Launcher Started","icon":"power"}])"));
}

// The log gets 122 events: e0 to e119 at times 1000 to 1119, then two that share time 5000. That
// is more than either default limit, so each default shows up as a list cut short.
TEST_F(ActivityCommands, RecentAndFilteredListsNewestFirstWithTheirLimits) {
  for (int i = 0; i < 120; ++i)
    add(make("e" + std::to_string(i), 1000 + static_cast<std::uint64_t>(i), ActivityEventType::GameLaunched));
  // Equal timestamps must keep recording order even in a newest-first list, so tie-first comes out
  // ahead of tie-second. Simply reversing the list would swap them.
  add(make("tie-first", 5000, ActivityEventType::DownloadStarted));
  add(make("tie-second", 5000, ActivityEventType::DownloadStarted));

  auto recent = ids("get_recent_activity_events", "{}");
  ASSERT_EQ(recent.size(), 50u);
  EXPECT_EQ(recent[0], "tie-first");
  EXPECT_EQ(recent[1], "tie-second");
  EXPECT_EQ(recent[2], "e119");
  // Zero is a real limit and gives an empty list, while null counts as not given and falls back to
  // 50. A limit above the number of stored events returns what there is, here 122.
  EXPECT_TRUE(ids("get_recent_activity_events", R"({"limit":0})").empty());
  EXPECT_EQ(ids("get_recent_activity_events", R"({"limit":null})").size(), 50u);
  EXPECT_EQ(ids("get_recent_activity_events", R"({"limit":1000})").size(), 122u);

  // The filtered command has its own default of 100, twice that of the recent list.
  EXPECT_EQ(ids("get_activity_events_filtered", R"({"filter":{}})").size(), 100u);
  // Only unknown type texts: no type condition at all.
  EXPECT_EQ(ids("get_activity_events_filtered", R"({"filter":{"eventTypes":["nope","game session"]},"limit":3})"),
            (std::vector<std::string>{"tie-first", "tie-second", "e119"}));
  // An unknown text next to a known one is ignored, and the known one still filters. It matches
  // here in capitals and without its underscore.
  EXPECT_EQ(ids("get_activity_events_filtered", R"({"filter":{"eventTypes":["nope","DOWNLOADSTARTED"]}})"),
            (std::vector<std::string>{"tie-first", "tie-second"}));
  // Both time bounds are inclusive: from 1117 to 1118 returns the events at exactly those two
  // times. An empty type list and a null game uid set no condition.
  EXPECT_EQ(ids("get_activity_events_filtered",
                R"({"filter":{"eventTypes":[],"gameUid":null,"afterTimestamp":1117,"beforeTimestamp":1118}})"),
            (std::vector<std::string>{"e118", "e117"}));

  // The filter object itself is required, even though an empty one is accepted. A negative limit
  // is refused rather than read as zero or as no limit.
  const shell::Answer missing = harness.call("get_activity_events_filtered", "{}");
  EXPECT_FALSE(missing.ok);
  EXPECT_FALSE(harness.call("get_recent_activity_events", R"({"limit":-1})").ok);
}

// Two uids that differ only in case, vizoz and Vizoz, are placed on purpose: type names ignore
// case, game uids do not.
TEST_F(ActivityCommands, ByTypeForGameAndInRange) {
  add(make("s1", 10, ActivityEventType::GameSession, for_game("vizoz")));
  add(make("l1", 20, ActivityEventType::LauncherStarted));
  add(make("s2", 30, ActivityEventType::GameSession, for_game("Vizoz")));
  add(make("u1", 40, ActivityEventType::GameUpdated, for_game("vizoz")));

  for (const char* name : {"game_session", "GAME_Session", "gamesession", "GameSession"}) {
    EXPECT_EQ(ids("get_activity_events_by_type", std::string(R"({"eventType":")") + name + "\"}"),
              (std::vector<std::string>{"s2", "s1"}))
        << name;
  }
  // Asking for a single type is stricter than the filter: a name that is not recognised is an
  // error that repeats the text, where the filter would drop it.
  EXPECT_EQ(harness.call("get_activity_events_by_type", R"({"eventType":"Game Session"})").json,
            test::quoted("Invalid event type: Game Session"));

  // s2 belongs to Vizoz and must not appear. With a limit of 1 the newest match is kept, so u1 at
  // time 40 wins over s1 at time 10.
  EXPECT_EQ(ids("get_activity_events_for_game", R"({"gameUid":"vizoz"})"), (std::vector<std::string>{"u1", "s1"}));
  EXPECT_EQ(ids("get_activity_events_for_game", R"({"gameUid":"vizoz","limit":1})"), (std::vector<std::string>{"u1"}));
  EXPECT_TRUE(ids("get_activity_events_for_game", R"({"gameUid":"VIZOZ"})").empty());

  // The events at exactly 20 and 30 are both included. A range whose start lies after its end is
  // not an error but matches nothing, and leaving out one bound is refused.
  EXPECT_EQ(ids("get_activity_events_in_range", R"({"after":20,"before":30})"), (std::vector<std::string>{"s2", "l1"}));
  EXPECT_TRUE(ids("get_activity_events_in_range", R"({"after":31,"before":30})").empty());
  EXPECT_FALSE(harness.call("get_activity_events_in_range", R"({"after":1})").ok);
}

// The keys are the type names in lower case without underscores, and a type with no events is
// absent rather than zero.
TEST_F(ActivityCommands, Counts) {
  EXPECT_EQ(harness.call("get_activity_event_counts").json, "{}");
  EXPECT_EQ(harness.call("get_activity_events_count").json, "0");
  add(make("a", 1, ActivityEventType::LauncherStarted));
  add(make("b", 2, ActivityEventType::LauncherStarted));
  EXPECT_EQ(harness.call("get_activity_event_counts").json, R"({"launcherstarted":2})");
  add(make("c", 3, ActivityEventType::DownloadCompleted));
  add(make("d", 4, ActivityEventType::GameSession));
  // The keys follow neither recording order, which would start with launcherstarted, nor the
  // alphabet, which would put downloadcompleted first. The text comparison fixes this order.
  EXPECT_EQ(harness.call("get_activity_event_counts").json,
            R"({"gamesession":1,"downloadcompleted":1,"launcherstarted":2})");
  EXPECT_EQ(harness.call("get_activity_events_count").json, "4");
}

// Both exports answer with one JSON string that holds the whole document, hence the quoting of
// every expected text. An empty log gives an empty array, or the CSV header line alone.
TEST_F(ActivityCommands, ExportsAsJsonAndCsv) {
  EXPECT_EQ(harness.call("export_activity_events_json").json, test::quoted("[]"));
  const std::string header =
      "id,eventType,timestamp,gameUid,gameName,accountId,accountName,durationSecs,version,filesCount,sizeBytes,"
      "message\n";
  EXPECT_EQ(harness.call("export_activity_events_csv").json, test::quoted(header));

  // The first event carries a comma and double quotes, the two characters that force a CSV field
  // into quotes and, for the second, doubling.
  ActivityEventData launched = for_game("g1");
  launched.game_name = "a,b";
  launched.account_id = "acc";
  launched.account_name = "say \"hi\"";
  add(make("id1", 100, ActivityEventType::GameLaunched, launched));
  ActivityEventData updated = for_game("g1");
  // A leading equals sign would make a spreadsheet read the cell as a formula. The CSV must put an
  // apostrophe before it, while the JSON export keeps the text as it is.
  updated.game_name = "=1+1";
  // CSV has a single version column, which takes the new version, 2.0. The old one appears only in
  // the JSON form.
  updated.old_version = "1.0";
  updated.new_version = "2.0";
  updated.size_bytes = 42;
  updated.files_count = 3;
  updated.duration_secs = 9;
  updated.message = "two\nlines";
  add(make("id2", 200, ActivityEventType::GameUpdated, updated));
  // This event has the same time as id2 and was added later, so it must follow id2 in both
  // exports. Its lone carriage return also needs quotes, although there is no line feed.
  ActivityEventData odd;
  odd.message = "cr\ronly";
  odd.account_name = "@home";
  add(make("id3", 200, ActivityEventType::LauncherStarted, odd));

  // Each row has twelve fields, and absent values leave empty places between the commas. Type
  // names are written without underscores here, unlike in the JSON export below.
  EXPECT_EQ(harness.call("export_activity_events_csv").json,
            test::quoted(header + "id2,gameupdated,200,g1,'=1+1,,,9,2.0,3,42,\"two\nlines\"\n"
                                  "id3,launcherstarted,200,,,,'@home,,,,,\"cr\ronly\"\n"
                                  "id1,gamelaunched,100,g1,\"a,b\",acc,\"say \"\"hi\"\"\",,,,,\n"));

  // Absent fields are left out instead of written as null, and the keys keep a fixed order
  // whatever order the test set them in: durationSecs comes before oldVersion although it was
  // assigned later.
  EXPECT_EQ(harness.call("export_activity_events_json").json, test::quoted("[\n"
                                                                           "  {\n"
                                                                           "    \"id\": \"id2\",\n"
                                                                           "    \"eventType\": \"game_updated\",\n"
                                                                           "    \"timestamp\": 200,\n"
                                                                           "    \"data\": {\n"
                                                                           "      \"gameUid\": \"g1\",\n"
                                                                           "      \"gameName\": \"=1+1\",\n"
                                                                           "      \"durationSecs\": 9,\n"
                                                                           "      \"oldVersion\": \"1.0\",\n"
                                                                           "      \"newVersion\": \"2.0\",\n"
                                                                           "      \"sizeBytes\": 42,\n"
                                                                           "      \"filesCount\": 3,\n"
                                                                           "      \"message\": \"two\\nlines\"\n"
                                                                           "    }\n"
                                                                           "  },\n"
                                                                           "  {\n"
                                                                           "    \"id\": \"id3\",\n"
                                                                           "    \"eventType\": \"launcher_started\",\n"
                                                                           "    \"timestamp\": 200,\n"
                                                                           "    \"data\": {\n"
                                                                           "      \"accountName\": \"@home\",\n"
                                                                           "      \"message\": \"cr\\ronly\"\n"
                                                                           "    }\n"
                                                                           "  },\n"
                                                                           "  {\n"
                                                                           "    \"id\": \"id1\",\n"
                                                                           "    \"eventType\": \"game_launched\",\n"
                                                                           "    \"timestamp\": 100,\n"
                                                                           "    \"data\": {\n"
                                                                           "      \"gameUid\": \"g1\",\n"
                                                                           "      \"gameName\": \"a,b\",\n"
                                                                           "      \"accountId\": \"acc\",\n"
                                                                           "      \"accountName\": \"say \\\"hi\\\"\"\n"
                                                                           "    }\n"
                                                                           "  }\n"
                                                                           "]"));
}

// Two separate steps are checked. A first character of =, +, -, @, tab or carriage return gets an
// apostrophe; a comma, quote or line break anywhere wraps the field in quotes. The apostrophe goes
// inside the quotes, as =a,b shows. An equals sign further in, as in a=b, changes nothing.
TEST(CsvField, QuotesAndNeutralises) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {" spaced ", " spaced "},
      {"a,b", "\"a,b\""},
      {"say \"x\"", "\"say \"\"x\"\"\""},
      {"line\nfeed", "\"line\nfeed\""},
      {"carriage\rreturn", "\"carriage\rreturn\""},
      {"=SUM(A1)", "'=SUM(A1)"},
      {"+1", "'+1"},
      {"-2", "'-2"},
      {"@x", "'@x"},
      {"\t=1+1", "'\t=1+1"},
      {"\r=1+1", "\"'\r=1+1\""},
      {"=a,b", "\"'=a,b\""},
      {"a=b", "a=b"},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_escape_field(c.in), c.out) << c.in;
}

// One target file is exported to again and again, so each pass also has to replace what the pass
// before it wrote.
TEST_F(ActivityCommands, ExportToAFile) {
  add(make("only", 1, ActivityEventType::LauncherStarted));
  const fs::path dir = sandbox.root() / "exports";
  fs::create_directories(dir);
  const fs::path target = dir / "log.out";
  test::write_file(target, std::string(10000, 'x'));  // a longer file is replaced whole

  // The first member is raw JSON text appended after the path, and an empty one leaves the format
  // key out. Both null and a missing key must choose JSON, and csv is accepted in either case.
  const struct {
    const char* args_format;
    bool csv;
  } cases[] = {{R"("format":"CSV")", true}, {R"("format":"csv")", true}, {R"("format":null)", false}, {"", false}};
  for (const auto& c : cases) {
    std::string args = R"({"filePath":)" + test::quoted(target.string());
    if (*c.args_format) args += std::string(",") + c.args_format;
    args += "}";
    const shell::Answer a = harness.call("export_activity_events_to_file", args);
    ASSERT_TRUE(a.ok) << args << ": " << a.json;
    EXPECT_EQ(a.json, "null");
    const std::string written = test::read_file(target);
    if (c.csv) {
      EXPECT_TRUE(written.starts_with("id,eventType,")) << args;
      // Nine empty fields follow the timestamp. Checking the end of the file also shows that
      // nothing of the 10,000 filler characters remains behind the shorter text.
      EXPECT_TRUE(written.ends_with("only,launcherstarted,1,,,,,,,,,\n")) << args;
    } else {
      EXPECT_TRUE(nlohmann::json::accept(written)) << args;
      EXPECT_TRUE(written.starts_with("[\n  {\n    \"id\": \"only\"")) << args;
    }
  }

  // A format that is neither is refused, and the file keeps what it held.
  const std::string held = test::read_file(target);
  // The explicit length of 4 keeps the NUL in the string; without it the literal would end at csv
  // and be a valid format. The empty string is refused too, unlike null.
  for (const std::string& format : {std::string("xml"), std::string(), std::string("json "), std::string("csv\0", 4)}) {
    const std::string args =
        R"({"filePath":)" + test::quoted(target.string()) + R"(,"format":)" + test::quoted(format) + "}";
    const shell::Answer r = harness.call("export_activity_events_to_file", args);
    EXPECT_FALSE(r.ok) << args;
    EXPECT_EQ(r.json, export_failed("Failed to export events: the format must be `json` or `csv`"));
    EXPECT_EQ(test::read_file(target), held);
  }

  const fs::path missing = sandbox.root() / "no-such-folder";
  const shell::Answer a = harness.call("export_activity_events_to_file",
                                       R"({"filePath":)" + test::quoted((missing / "x.json").string()) + "}");
  // The message names the folder in which no file could be created, while the path parameter names
  // the full target the user chose.
  EXPECT_EQ(a.json, export_failed("Failed to write file: cannot create a file in " + missing.string() +
                                      ": No such file or directory (os error 2)",
                                  "missing", (missing / "x.json").string()));
  // An export must not create the missing folder on its way to failing.
  EXPECT_FALSE(fs::exists(missing));
  // A file that is there in a folder that takes no new file: said as such, not as a missing one.
  const shell::Answer proc = harness.call("export_activity_events_to_file", R"({"filePath":"/proc/self/status"})");
  EXPECT_EQ(
      proc.json,
      export_failed("Failed to write file: cannot create a file in /proc/self: No such file or directory (os error 2)",
                    "missing", "/proc/self/status"));
  // A relative path, one cut by a NUL and a target that is no regular file (a pipe, a folder) are
  // refused; the page words what stands at the name.
  const fs::path fifo = dir / "pipe";
  const fs::path folder = dir / "folder.json";
  // Opening a pipe for writing normally blocks until a reader appears, so an export that opened
  // this target would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(folder);
  // The NUL is built as a one-character string because a literal starting with it would be taken
  // as empty. Passed to a system call, this path would end at cut and name a different file.
  const std::string cut = (dir / "cut").string() + std::string(1, '\0') + ".json";
  // Each row holds the path, the expected message and the variant. An empty variant expects a
  // failure without params, so the path is then not compared.
  const std::tuple<std::string, std::string, std::string> refused[] = {
      {"x.json", "Failed to write file: Export path is not absolute: 'x.json'", ""},
      {cut, "Failed to write file: Export path contains a NUL character", ""},
      {fifo.string(), "Failed to write file: Export target is not a regular file: " + fifo.string(), "exists"},
      {folder.string(), "Failed to write file: Export target is not a regular file: " + folder.string(), "isFolder"},
  };
  for (const auto& [path, error, variant] : refused) {
    const shell::Answer r =
        harness.call("export_activity_events_to_file", R"({"filePath":)" + test::quoted(path) + "}");
    EXPECT_EQ(r.json, export_failed(error, variant, path)) << path;
  }
  // Removing a folder this way works only while it is empty, so this also shows that the export
  // put nothing inside it.
  fs::remove(folder);
  // A relative path would have landed in the working directory of the test process, so that is
  // where this looks.
  EXPECT_FALSE(fs::exists("x.json"));
  // The pipe must still be a pipe: an export that renamed a finished file over the name would have
  // replaced it.
  EXPECT_TRUE(fs::is_fifo(fifo));
  fs::remove(fifo);
  // Nothing else was left in the export folder (no temporary file).
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++files;
  // With the pipe and the folder gone, log.out is the one entry that should remain.
  EXPECT_EQ(files, 1u);
}

// The whole road as a user takes it: kestro-invoke on a fresh folder, then on a broken file.
TEST(ActivityInvoke, FreshFolderAndBrokenFile) {
  test::Sandbox sandbox;
  // Each call starts a new process on the same sandbox folder, so what carries over between calls
  // is what was saved on disk. The single quotes protect the program's path from the shell.
  const auto invoke = [&](const std::string& args) {
    return test::run_command(sandbox.root(), std::string("'") + test::invoke_path() + "' " + args);
  };
  // Both commands run in one process, and a process records one launcher start, so the two answers
  // agree on 1.
  auto o = invoke("get_activity_event_counts '{}' get_activity_events_count '{}'");
  EXPECT_EQ(o.out, "OK {\"launcherstarted\":1}\nOK 1\n") << o.err;
  const fs::path file = sandbox.config_dir() / "activity_events.json";
  const std::string text = test::read_file(file);
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"events\": [\n    {\n      \"id\": \"")) << text;
  // The time cannot be known in advance, so the expected ending borrows it from the file: 13 is
  // the length of the quoted key with its colon and space, and 10 the number of digits of a
  // current Unix time in seconds.
  EXPECT_TRUE(text.ends_with("\"eventType\": \"launcher_started\",\n      \"timestamp\": " +
                             text.substr(text.find("\"timestamp\": ") + 13, 10) +
                             ",\n      \"data\": {}\n    }\n  ]\n}"))
      << text;

  // The second start loads the stored event and adds its own, which makes 2.
  o = invoke("get_activity_events_count '{}'");
  EXPECT_EQ(o.out, "OK 2\n") << o.err;

  // A file cut off in the middle cannot be parsed, so the log starts again and counts just the new
  // launcher start. The error output must name both the failure and the file set aside; the end of
  // that name varies, so only its beginning is matched.
  test::write_file(file, "{\"events\": [");
  o = invoke("get_activity_events_count '{}'");
  EXPECT_EQ(o.out, "OK 1\n") << o.err;
  EXPECT_NE(o.err.find("Failed to load activity events from disk: JSON error: "), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("activity_events.json.corrupt-"), std::string::npos) << o.err;
}

}  // namespace
}  // namespace kestro::activity
