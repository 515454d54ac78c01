/*
 * Checks how activity events are read, stored and kept within bounds, from single records up to a
 * full log on disk. The first tests need no state: they pin the strict file format, the type names
 * and the event constructors. The others load a state from a sandbox folder through a runtime,
 * record events into it, and compare the list in memory with the file. A load needs a ticket from
 * the state's latch, taken before it starts; records made while that load is pending wait for it,
 * and the load itself adds a launcher start and saves.
 */
#include "core/activity/activity_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "core/activity/activity_event.hpp"
#include "core/json/json.hpp"
#include "core/runtime/runtime.hpp"
#include "core/util/time.hpp"
#include "core/util/uuid.hpp"
#include "support/block_on.hpp"
#include "support/build_paths.hpp"
#include "support/log_capture.hpp"
#include "support/parse_cases.hpp"
#include "support/run_command.hpp"
#include "support/sandbox.hpp"
#include "support/wait.hpp"

namespace kestro::activity {
namespace {

namespace fs = std::filesystem;

// The data stays empty and the type has a default, because most tests care just about the id and
// the time.
ActivityEvent event_at(std::string id, std::uint64_t timestamp,
                       ActivityEventType type = ActivityEventType::GameLaunched) {
  ActivityEvent e;
  e.id = std::move(id);
  e.event_type = type;
  e.timestamp = timestamp;
  return e;
}

std::vector<std::string> ids_of(const std::vector<ActivityEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.id);
  return out;
}

// The lambda returns the list by value, so the caller gets its own copy and can inspect it after
// the read has ended, whatever is recorded later.
std::vector<ActivityEvent> events_in(const ActivityEventsState& state) {
  return state.read([](const std::vector<ActivityEvent>& list) { return list; });
}

class ActivityStore : public ::testing::Test {
 protected:
  fs::path file() const { return sandbox.config_dir() / "activity_events.json"; }
  // Going through the typed parser lets tests compare records instead of text, and it applies the
  // same strict rules as the first test below.
  ActivityEventsFile file_record() const { return json::parse<ActivityEventsFile>(test::read_file(file())).value(); }

  // The start-up load, run to its end.
  void load() {
    // The ticket is taken before the load runs and is moved into it, so from this point until the
    // load ends the state counts as loading.
    auto ticket = state.load_latch().begin();
    test::block_on(rt, load_activity_events(rt, state, std::move(ticket)));
  }
  // Waits until the record has been handled, its save included, so a test can look at the file
  // right afterwards. The limit can be raised for a log so large that writing it takes long.
  void record(ActivityEvent e, const test::WaitLimit& limit = test::kTaskWait) {
    test::block_on(rt, record_activity_event(rt, state, std::move(e)), limit);
  }

  // The sandbox is declared first so that its folder outlives the runtime and the state, which are
  // destroyed before it.
  test::Sandbox sandbox;
  Runtime rt{{.workers = 2, .blocking_threads = 2}};
  ActivityEventsState state;
};

// The file as the reader takes it: any fault rejects the whole file.
TEST(ActivityRecords, ReadTheFileStrictly) {
  const std::string ok_event = R"({"id":"a","eventType":"game_launched","timestamp":5,"data":{}})";
  // An empty second text means that the input must parse; otherwise it is a part of the expected
  // error. Version 7, a missing version and an unknown top-level key are accepted, but a null
  // version is not. 4294967296 is one more than a 32-bit unsigned field can hold.
  const test::ParseCase cases[] = {
      {R"({"version":7,"events":[)" + ok_event + "]}", ""},
      {R"({"events":[)" + ok_event + R"(],"extra":{"x":1}})", ""},
      {R"({"version":1})", "missing field `events`"},
      {R"({"version":null,"events":[]})", "invalid type: null"},
      {R"({"version":4294967296,"events":[]})", "u32"},
      {R"({"events":[{"id":"a","eventType":"game_launched","timestamp":5}]})", "missing field `data`"},
      {R"({"events":[{"id":"a","eventType":"Game_Launched","timestamp":5,"data":{}}]})", "unknown variant"},
      {R"({"events":[{"id":"a","eventType":"game_launched","timestamp":-1,"data":{}}]})", "u64"},
      {R"({"events":[{"id":"a","eventType":"game_launched","timestamp":5,"data":{"filesCount":4294967296}}]})", "u32"},
      {R"({"events":[{"id":"a","eventType":"game_launched","timestamp":5,"data":{"gameUid":"x","gameUid":"y"}}]})",
       "duplicate field `gameUid`"},
      {R"({"events":[]} [])", "trailing characters"},
  };
  test::expect_parse_cases<ActivityEventsFile>(cases);
}

// Null reads as absent, unknown data keys are dropped, and the file form is written exactly.
TEST(ActivityRecords, WriteTheFileForm) {
  // The input has newVersion before gameUid, an unknown key and a null message, so the output
  // below can show what is reordered and what is dropped.
  auto parsed = json::parse<ActivityEventsFile>(
      R"({"events":[{"id":"a","eventType":"game_updated","timestamp":7,"data":{"message":null,"zzz":1,"newVersion":"2.0","gameUid":"g"}},)"
      R"({"id":"b","eventType":"launcher_started","timestamp":8,"data":{}}]})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().what();
  EXPECT_FALSE(parsed->events[0].data.message.has_value());
  json::Writer w(json::Style::Pretty);
  // The function writes just the array, so the caller must open the object and write the key
  // first. Starting one level down also checks that the indentation follows the writer's depth.
  w.begin_object();
  w.key("events");
  write_activity_events_pretty(w, parsed->events);
  w.end_object();
  EXPECT_EQ(w.take(),
            "{\n"
            "  \"events\": [\n"
            "    {\n"
            "      \"id\": \"a\",\n"
            "      \"eventType\": \"game_updated\",\n"
            "      \"timestamp\": 7,\n"
            "      \"data\": {\n"
            "        \"gameUid\": \"g\",\n"
            "        \"newVersion\": \"2.0\"\n"
            "      }\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"b\",\n"
            "      \"eventType\": \"launcher_started\",\n"
            "      \"timestamp\": 8,\n"
            "      \"data\": {}\n"
            "    }\n"
            "  ]\n"
            "}");
}

// Case and the underscore are the sole liberties: a space, a hyphen, a leading blank or an extra
// letter gives no type.
TEST(ActivityRecords, TypeNamesInAnyCaseWithOrWithoutTheUnderscore) {
  const struct {
    const char* text;
    std::optional<ActivityEventType> type;
  } cases[] = {
      {"game_session", ActivityEventType::GameSession},
      {"GAME_Session", ActivityEventType::GameSession},
      {"gamesession", ActivityEventType::GameSession},
      {"GameSession", ActivityEventType::GameSession},
      {"LAUNCHERSTARTED", ActivityEventType::LauncherStarted},
      {"download_completed", ActivityEventType::DownloadCompleted},
      {"game session", std::nullopt},
      {"game-session", std::nullopt},
      {" game_session", std::nullopt},
      {"game_sessions", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_activity_event_type(c.text), c.type) << c.text;
  // Walking the table covers each type, so a new row is checked without further work: its id must
  // parse back to its type, and the type must serialise to that same id.
  for (const ActivityEventTypeRow& row : kActivityEventTypes) {
    EXPECT_EQ(parse_activity_event_type(row.id), row.type) << row.id;
    EXPECT_EQ(json::to_compact(row.type), "\"" + std::string(row.id) + "\"");
  }
}

TEST(ActivityRecords, ConstructorsFillOnlyTheirKeys) {
  // An account id without a name is not stored by itself: both keys stay out. The call further
  // down that gives both values writes both.
  const ActivityEvent launched = new_game_launched_event("g", "Game", std::string("acc"), std::nullopt);
  EXPECT_EQ(json::to_compact(launched.data), R"({"gameUid":"g","gameName":"Game"})");
  EXPECT_TRUE(util::is_uuid_text(launched.id));
  // After eight digits, a hyphen, four digits and another hyphen, index 14 is the first digit of
  // the third group, which holds the UUID version.
  EXPECT_EQ(launched.id[14], '4');
  // The clock may move on between the two readings, so a few seconds of difference are allowed.
  EXPECT_NEAR(static_cast<double>(launched.timestamp), static_cast<double>(util::unix_now_secs_u64()), 5.0);
  EXPECT_EQ(json::to_compact(new_game_launched_event("g", "Game", "acc", "Alice").data),
            R"({"gameUid":"g","gameName":"Game","accountId":"acc","accountName":"Alice"})");
  // A size of 0 is treated as not known and leaves sizeBytes out, while 9 is written.
  EXPECT_EQ(json::to_compact(new_download_completed_event("g", "Game", 0).data),
            R"({"gameUid":"g","gameName":"Game"})");
  EXPECT_EQ(json::to_compact(new_download_completed_event("g", "Game", 9).data),
            R"({"gameUid":"g","gameName":"Game","sizeBytes":9})");
  EXPECT_EQ(json::to_compact(new_game_updated_event("g", "Game", "1", "2").data),
            R"({"gameUid":"g","gameName":"Game","oldVersion":"1","newVersion":"2"})");
}

// A missing file is an empty log and not a failure: the load reports 0 events, then records the
// launcher start and saves once. The file ends at its closing brace, without a line feed.
TEST_F(ActivityStore, AFreshFolderHoldsOneLauncherStarted) {
  test::LogCapture logs;
  load();
  const std::string quoted_path = "\"" + file().string() + "\"";
  EXPECT_EQ(logs.messages_containing("Loaded 0 activity events from " + quoted_path).size(), 1u);
  const std::string text = test::read_file(file());
  EXPECT_NE(text.find("\"data\": {}"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '}');
  const ActivityEventsFile f = file_record();
  EXPECT_EQ(f.version, 1u);
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.events[0].event_type, ActivityEventType::LauncherStarted);
  EXPECT_EQ(logs.messages_containing("Saved 1 activity events to " + quoted_path).size(), 1u);
}

TEST_F(ActivityStore, AnUnreadableFileIsKeptAsideAndReplaced) {
  // The second case is valid JSON and fails only on the spelling of the type: the lenient name
  // matching of the commands does not apply to the file. In the third, the byte 0xff never occurs
  // in UTF-8.
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"not JSON", "{\"events\": [oops"},
      {"wrong case", R"({"events":[{"id":"a","eventType":"GAME_LAUNCHED","timestamp":1,"data":{}}]})"},
      {"not UTF-8", "{\"events\":[],\"x\":\"\xff\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty folder and a fresh state; otherwise files set aside by the
    // case before would be counted too.
    fs::remove_all(sandbox.config_dir());
    fs::create_directories(sandbox.config_dir());
    test::write_file(file(), c.content);
    ActivityEventsState fresh;
    auto ticket = fresh.load_latch().begin();
    test::LogCapture logs;
    test::block_on(rt, load_activity_events(rt, fresh, std::move(ticket)));
    EXPECT_EQ(logs.messages_containing("Failed to load activity events from disk: ").size(), 1u);
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(sandbox.config_dir())) {
      if (e.path().filename().string().starts_with("activity_events.json.corrupt-")) aside.push_back(e.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    // The old file must survive byte for byte, so that its content can still be recovered by hand.
    EXPECT_EQ(test::read_file(aside[0]), c.content);
    EXPECT_EQ(logs.messages_containing("aside as").size(), 1u);
    const auto events = file_record().events;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event_type, ActivityEventType::LauncherStarted);
  }
}

// The 5,001st event: 5,000 kept newest first, the oldest gone, equal timestamps in recording
// order; the file is written in that order too.
TEST_F(ActivityStore, TheCapKeepsTheNewest5000InAStableOrder) {
  ActivityEventsFile f;
  // Pairs of events share a timestamp; the file is in recording order, oldest first.
  for (std::uint64_t i = 0; i < 5000; ++i) f.events.push_back(event_at("e" + std::to_string(i), 1000 + i / 2));
  test::write_file(file(), json::to_pretty(f));
  load();  // launcher_started makes 5,001
  const auto events = events_in(state);
  ASSERT_EQ(events.size(), 5000u);
  // The launcher start carries the current time, far later than 3499, so it sorts to the front.
  EXPECT_EQ(events.front().event_type, ActivityEventType::LauncherStarted);
  EXPECT_EQ(events[1].id, "e4998");  // 4998 and 4999 share a timestamp: recording order kept
  EXPECT_EQ(events[2].id, "e4999");
  // e0 and e1 share the oldest kept timestamp: the one nearer the end of the list (e1) goes.
  EXPECT_EQ(events.back().id, "e0");
  EXPECT_EQ(ids_of(file_record().events), ids_of(events));

  record(event_at("late", 1000));  // as old as the oldest and recorded last: dropped by its own record
  const auto after = events_in(state);
  ASSERT_EQ(after.size(), 5000u);
  EXPECT_EQ(after.back().id, "e0");
  const auto after_ids = ids_of(after);
  // The new event ties with e0 at 1000 but sorts behind it as the later recorded, so the cut
  // removes the event that was just added.
  EXPECT_EQ(std::count(after_ids.begin(), after_ids.end(), "late"), 0);
  EXPECT_EQ(ids_of(file_record().events), ids_of(after));
}

TEST_F(ActivityStore, EventsRecordedDuringTheLoadAreKept) {
  ActivityEventsFile f;
  f.events.push_back(event_at("stored", 10));
  test::write_file(file(), json::to_pretty(f));
  // The latch must be held before the first recording thread starts, or a record could go through
  // before the load.
  auto ticket = state.load_latch().begin();
  // Records made before the load has read the file wait for it instead of being replaced by it.
  std::vector<std::future<void>> early;
  for (int i = 0; i < 20; ++i) {
    // A record blocks its thread until the load is over, so each needs a thread of its own. The
    // index is captured by value because the loop variable changes and ends before the threads do.
    early.push_back(std::async(std::launch::async, [this, i] { record(event_at("early" + std::to_string(i), 20)); }));
  }
  // Every one is held at the load's gate, and none is in the list meanwhile.
  ASSERT_TRUE(test::eventually([&] { return state.load_latch().waiting() == early.size(); }));
  // Had a held record already been put in the list, the load could overwrite it or place it ahead
  // of the stored event.
  EXPECT_EQ(state.size(), 0u);
  test::block_on(rt, load_activity_events(rt, state, std::move(ticket)));
  // Getting each result waits for its thread and passes on an exception thrown there, so the list
  // is read after the last record is done.
  for (auto& e : early) e.get();
  const auto events = events_in(state);
  // One stored event, one launcher start and 20 early ones make 22. Below the cap the list stays
  // in recording order, not sorted by time: the stored event with time 10 comes first and the
  // launcher start, with the current time, second.
  ASSERT_EQ(events.size(), 22u);
  EXPECT_EQ(events[0].id, "stored");
  EXPECT_EQ(events[1].event_type, ActivityEventType::LauncherStarted);
  EXPECT_EQ(ids_of(file_record().events), ids_of(events));
}

// Whatever the writers hand over, a full log loads back: each text is cut to its limit (at a
// character boundary), and 5000 events whose every text is full of characters written as six
// bytes stay below the file's read limit.
TEST_F(ActivityStore, RecordedTextsAreCutSoThatAFullLogLoadsBack) {
  load();
  ActivityEvent huge = event_at("huge", 10);
  huge.data.game_uid = std::string(5 << 20, 'u');
  huge.data.game_name = std::string(kActivityTextMaxBytes - 1, 'n') + "\u00e9";  // é across the limit
  huge.data.account_name = std::string(1 << 20, '\0');
  huge.data.size_bytes = 7;
  record(huge);
  // The log is far below its cap, so the event just recorded is the last in the list.
  const ActivityEventData stored = events_in(state).back().data;
  EXPECT_EQ(stored.game_uid, std::string(kActivityTextMaxBytes, 'u'));
  // The accented letter takes two bytes and its first would be the last one allowed. Keeping half
  // of it would break the UTF-8, so the whole letter goes and the text ends one byte short of the
  // limit.
  EXPECT_EQ(stored.game_name, std::string(kActivityTextMaxBytes - 1, 'n'));
  // The limit counts bytes in memory, where a NUL is one byte, not the six that its JSON escape
  // takes in the file.
  EXPECT_EQ(stored.account_name, std::string(kActivityTextMaxBytes, '\0'));
  EXPECT_EQ(stored.size_bytes, 7u);
  EXPECT_EQ(file_record().events.back().data.account_name, stored.account_name);

  ActivityEvent full = event_at("", 20);
  // The pointers let one loop fill the seven text fields. The character 0x01 has no short JSON
  // escape, so each one is written as six bytes.
  for (std::optional<std::string>* text :
       {&full.data.game_uid, &full.data.game_name, &full.data.account_id, &full.data.account_name,
        &full.data.old_version, &full.data.new_version, &full.data.message}) {
    *text = std::string(5 << 20, '\x01');
  }
  // The largest values have the most digits, 20 for the 64-bit fields and 10 for the 32-bit one,
  // which makes the numbers as long as they can be in the file.
  full.data.duration_secs = full.data.size_bytes = ~std::uint64_t{0};
  full.data.files_count = ~std::uint32_t{0};
  // Cutting before the loop means the copies are made from short texts, not from seven texts of 5
  // MiB each.
  clip_activity_texts(full.data);
  for (std::size_t i = 0; i < kMaxActivityEvents; ++i) {
    full.id = util::uuid_v4();
    state.append(full);
  }
  // The log as large as this launcher ever writes it: the writer's slowest path, every character
  // escaped, written here and again by the load's own save.
  record(full, test::kBigStoreWait);
  // Confirms that the file really became large, above 50 MiB; with a small file the reload below
  // would prove nothing.
  EXPECT_GT(fs::file_size(file()), 50u << 20);

  ActivityEventsState reloaded;
  test::block_on(rt, load_activity_events(rt, reloaded, reloaded.load_latch().begin()), test::kBigStoreWait);
  // A rejected file would leave just the new launcher start, a size of 1. A full count shows that
  // the file was read, and that the event added by this load kept the log at its cap.
  EXPECT_EQ(reloaded.size(), kMaxActivityEvents);
}

// A folder that cannot be made: the record still counts in memory, the failure is logged.
TEST_F(ActivityStore, AFailedSaveKeepsTheEventAndLogsTheError) {
  load();
  const fs::path blocked = sandbox.root() / "blocked";
  // A regular file standing where a parent folder is needed makes creating the folder fail for
  // every user, root included, which removing write permission would not.
  test::write_file(blocked, "a file where the folder should be");
  sandbox.env().set("KESTRO_LAUNCHER_CONFIG_DIR", (blocked / "config").string());
  test::LogCapture logs;
  record(event_at("x", 50));
  // The launcher start from the load and the new event make 2, although the second never reached
  // the disk.
  EXPECT_EQ(state.size(), 2u);
  const auto errors = logs.messages_containing("Failed to save activity events: IO error: ");
  EXPECT_EQ(errors.size(), 1u);

  // With the override and both usual variables gone, no config folder can be worked out at all.
  // That is a different failure from a folder that cannot be made, and it has its own message.
  sandbox.env().unset("KESTRO_LAUNCHER_CONFIG_DIR");
  sandbox.env().unset("XDG_CONFIG_HOME");
  sandbox.env().unset("HOME");
  record(event_at("y", 51));
  EXPECT_EQ(logs.messages_containing("Failed to save activity events: Config directory not found").size(), 1u);
}

}  // namespace
}  // namespace kestro::activity
