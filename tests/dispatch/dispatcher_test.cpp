/*
 * Exercises the command dispatcher from a call's name and payload to the exact JSON of its answer.
 * test_table registers small handlers of many shapes: plain values, optional arguments, records,
 * managed states, refusals, exceptions and coroutines. The Dispatcher fixture gives each test a
 * fresh application over that table, and most checks go through call(), which hands back the
 * answer. The load tests send their calls with dispatch and a Reply of their own, since they count
 * answers or watch what happens to a call when the application stops.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/dispatch/app.hpp"
#include "support/app_harness.hpp"
#include "support/log_capture.hpp"

namespace kestro::dispatch {
namespace {

using test::AppHarness;

// The count sits behind a shared_ptr because a std::atomic cannot be copied or moved, and the test
// passes this state to manage() by value and as a named object. Copies share one counter;
// separately made objects have their own.
struct CounterState {
  static constexpr std::string_view kStateName = "CounterState";
  std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
};
// No test registers this type, so needs_state fails as soon as its state parameter is reached.
struct NeverManaged {
  static constexpr std::string_view kStateName = "NeverManaged";
};

// Members declared out of name order, to show that answers keep declaration order.
struct BatchConfig {
  std::string zeta;
  std::optional<std::uint32_t> alpha;
};
// The parameter has no name because only its type counts: it selects this overload for
// BatchConfig.
constexpr auto json_record(const BatchConfig*) {
  using R = BatchConfig;
  return json::record<R>("BatchConfig", json::field("zeta", &R::zeta), json::field("alpha", &R::alpha)).write_nulls();
}

// An error that is a record. launch_game returns it through unexpected, and the answer holds it as
// a JSON object with ok set to false, not as a text.
struct Issue {
  std::string code;
  std::string message;
};
constexpr auto json_record(const Issue*) {
  using R = Issue;
  return json::record<R>("Issue", json::field("code", &R::code), json::field("message", &R::message));
}

// SetUp stores the test's thread here before any call is sent, and it stays unchanged while
// handlers compare their own thread with it.
std::thread::id g_test_thread;

void get_settings() {}
std::string open_folder(std::string path) { return path; }
// The fallback value makes a missing argument visible in the answer: 100 means that the handler
// received none.
std::uint64_t get_recent_logs(std::optional<std::uint64_t> max_lines) { return max_lines.value_or(100); }
std::uint32_t get_activity_graph(std::optional<std::uint32_t> days) { return days.value_or(30); }
std::int32_t update_game_auto_connect_type(const std::string&, std::int32_t type) { return type; }
BatchConfig batch_launch_game(std::string, BatchConfig config) { return config; }
Expected<void, std::string> uninstall_game(std::string game_uid) { return unexpected("Game not found: " + game_uid); }
Expected<int, Issue> launch_game(std::string game_uid) {
  return unexpected(Issue{"GAME_NOT_INSTALLED", game_uid + " is not installed"});
}
// Answers the value after the increment, so a fresh counter gives 1.
int bump(CounterState& state) { return ++*state.count; }
// The state stands between two arguments so that a test can see at which parameter decoding stops.
void needs_state(std::string, NeverManaged&, std::string) {}
int explode() { throw std::runtime_error("boom"); }
bool on_test_thread() { return std::this_thread::get_id() == g_test_thread; }
std::string calling_window(const shell::CallingWindow& window) { return window.label; }
// The sleep forces a real suspension, so the answer has to come from a resumed coroutine and not
// from its first run.
Task<std::string> echo_later(App& app, std::string text) {
  co_await app.runtime().sleep(std::chrono::milliseconds(1));
  co_return text;
}
// Text kept from an earlier call is answered as it stands, not as a JSON string holding it.
WrittenJson<nlohmann::json> written_list() { return {R"([1,{"a":"b"}])"}; }
// Only the value is written text. The error is an ordinary string and still gets its JSON quotes.
Task<Expected<WrittenJson<nlohmann::json>, std::string>> written_later(App& app, bool fail) {
  co_await app.runtime().sleep(std::chrono::milliseconds(1));
  if (fail) co_return unexpected(std::string("no list"));
  co_return WrittenJson<nlohmann::json>{R"({"kept":true})"};
}

// The arg and state entries follow the order of the handler's parameters and give the payload key
// or the field named in errors. App& and CallingWindow have no entry, as the dispatcher supplies
// them itself. explode and on_test_thread are each registered twice, once per mode, so that the
// same handler can be compared as a task and inline.
CommandTable test_table() {
  CommandTable t;
  t.add(task_command("get_settings", &get_settings));
  t.add(task_command("open_folder", &open_folder, arg("path")));
  t.add(task_command("get_recent_logs", &get_recent_logs, arg("maxLines")));
  t.add(task_command("get_activity_graph", &get_activity_graph, arg("days")));
  t.add(task_command("update_game_auto_connect_type", &update_game_auto_connect_type, arg("gameUid"),
                     arg("autoConnectType")));
  t.add(task_command("batch_launch_game", &batch_launch_game, arg("gameUid"), arg("config")));
  t.add(task_command("uninstall_game", &uninstall_game, arg("gameUid")));
  t.add(task_command("launch_game", &launch_game, arg("gameUid")));
  t.add(task_command("bump", &bump, state("state")));
  t.add(task_command("needs_state", &needs_state, arg("first"), state("repoState"), arg("second")));
  t.add(task_command("explode", &explode));
  t.add(inline_command("explode_inline", &explode));
  t.add(task_command("task_thread", &on_test_thread));
  t.add(inline_command("inline_thread", &on_test_thread));
  t.add(task_command("calling_window", &calling_window));
  t.add(task_command("echo_later", &echo_later, arg("text")));
  t.add(task_command("written_list", &written_list));
  t.add(task_command("written_later", &written_later, arg("fail")));
  return t;
}

class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override { g_test_thread = std::this_thread::get_id(); }
  // GoogleTest makes a new fixture object for each test, so a state managed in one test is not
  // there in the next.
  AppHarness h{test_table()};
};

void expect_answer(const shell::Answer& a, bool ok, const std::string& json, const std::string& what) {
  EXPECT_EQ(a.ok, ok) << what << " answered " << a.json;
  EXPECT_EQ(a.json, json) << what;
}

TEST_F(Dispatcher, OnlyTheExactNameIsDispatched) {
  expect_answer(h.call("get_settings"), true, "null", "get_settings");
  // Near misses in case, blanks, length and separator, and the empty name. No trimming or folding
  // takes place, and the message repeats the name as sent, blanks included.
  for (const std::string name : {"Get_settings", "get_Settings", "GET_SETTINGS", "get_settings ", " get_settings",
                                 "get_setting", "get_settingss", "get-settings", ""}) {
    expect_answer(h.call(name), false, "\"Command " + name + " not found\"", "'" + name + "'");
  }
}

TEST_F(Dispatcher, UnknownNameIsLeftForTheShellToAnswer) {
  shell::CommandCall call;
  call.name = "get_settings2";
  bool answered = false;
  call.reply = shell::Reply([&](shell::Answer) { answered = true; });
  // False hands the call back. The reply has to stay pending, or the shell could no longer give
  // its own answer through it.
  EXPECT_FALSE(h.app().invoke_handler(call));
  EXPECT_FALSE(answered);
  EXPECT_TRUE(call.reply.pending());
}

TEST_F(Dispatcher, ArgumentsAreDecodedByCamelCaseKey) {
  struct Case {
    const char* command;
    const char* args;
    bool ok;
    const char* answer;
  };
  // The integer cases sit on the edges of each type: 4294967295 is the largest u32 and one more is
  // refused, and i32 is tried one step beyond both ends. 18446744073709551615 is 2^64 - 1; passing
  // it through a double would round it, so its exact return shows that it stays an integer. For
  // optional arguments, absent and null are the same, but a value of the wrong type still fails
  // instead of falling back to the default.
  const Case cases[] = {
      // required text
      {"open_folder", R"({"path":"/games"})", true, R"("/games")"},
      {"open_folder", R"({})", false,
       R"("invalid args `path` for command `open_folder`: command open_folder missing required key path")"},
      {"open_folder", R"({"path":null})", false,
       R"("invalid args `path` for command `open_folder`: invalid type: null, expected a string")"},
      {"open_folder", R"({"path":5})", false,
       R"("invalid args `path` for command `open_folder`: invalid type: integer `5`, expected a string")"},
      {"open_folder", R"({"Path":"/games"})", false,
       R"("invalid args `path` for command `open_folder`: command open_folder missing required key path")"},
      {"open_folder", R"(["/games"])", false,
       R"("invalid args `path` for command `open_folder`: command open_folder missing required key path")"},
      // snake_case is not the key
      {"uninstall_game", R"({"game_uid":"vizoz"})", false,
       R"("invalid args `gameUid` for command `uninstall_game`: command uninstall_game missing required key gameUid")"},
      // optional: absent and null give none
      {"get_recent_logs", R"({})", true, "100"},
      {"get_recent_logs", R"({"maxLines":null})", true, "100"},
      {"get_recent_logs", R"({"maxLines":7})", true, "7"},
      {"get_recent_logs", R"({"maxLines":18446744073709551615})", true, "18446744073709551615"},
      // integers: sign, width, no fraction
      {"get_recent_logs", R"({"maxLines":-1})", false,
       R"("invalid args `maxLines` for command `get_recent_logs`: invalid value: integer `-1`, expected u64")"},
      {"get_recent_logs", R"({"maxLines":1.0})", false,
       R"("invalid args `maxLines` for command `get_recent_logs`: invalid type: floating point `1.0`, expected u64")"},
      {"get_recent_logs", R"({"maxLines":"7"})", false,
       R"("invalid args `maxLines` for command `get_recent_logs`: invalid type: string \"7\", expected u64")"},
      {"get_activity_graph", R"({"days":4294967295})", true, "4294967295"},
      {"get_activity_graph", R"({"days":4294967296})", false,
       R"("invalid args `days` for command `get_activity_graph`: invalid value: integer `4294967296`, expected u32")"},
      {"update_game_auto_connect_type", R"({"gameUid":"g","autoConnectType":-2147483648})", true, "-2147483648"},
      {"update_game_auto_connect_type", R"({"gameUid":"g","autoConnectType":2147483648})", false,
       R"("invalid args `autoConnectType` for command `update_game_auto_connect_type`: invalid value: integer `2147483648`, expected i32")"},
      {"update_game_auto_connect_type", R"({"gameUid":"g","autoConnectType":-2147483649})", false,
       R"("invalid args `autoConnectType` for command `update_game_auto_connect_type`: invalid value: integer `-2147483649`, expected i32")"},
      // parameters are taken in declared order: the first failure is the one reported
      {"update_game_auto_connect_type", R"({"autoConnectType":"x"})", false,
       R"("invalid args `gameUid` for command `update_game_auto_connect_type`: command update_game_auto_connect_type missing required key gameUid")"},
      // records, answered in declaration order
      {"batch_launch_game", R"({"gameUid":"g","config":{"alpha":2,"zeta":"z","extra":true}})", true,
       R"({"zeta":"z","alpha":2})"},
      {"batch_launch_game", R"({"gameUid":"g","config":{"alpha":2}})", false,
       R"("invalid args `config` for command `batch_launch_game`: missing field `zeta`")"},
      // members no parameter names are ignored, also by commands without arguments
      {"get_settings", R"({"x":1,"y":[1,2],"z":null})", true, "null"},
      {"open_folder", R"({"path":"/p","path2":1})", true, R"("/p")"},
      // handler failures: a text, or a structured record
      {"uninstall_game", R"({"gameUid":"vizoz"})", false, R"("Game not found: vizoz")"},
      {"launch_game", R"({"gameUid":"river"})", false,
       R"({"code":"GAME_NOT_INSTALLED","message":"river is not installed"})"},
  };
  for (const Case& c : cases)
    expect_answer(h.call(c.command, c.args), c.ok, c.answer, std::string(c.command) + " " + c.args);
}

TEST_F(Dispatcher, PayloadForms) {
  // A byte body has no members: every argument fails, commands without arguments still run.
  expect_answer(
      h.call_payload("open_folder", shell::BytesPayload{{1, 2, 3}}), false,
      R"("invalid args `path` for command `open_folder`: command open_folder expected a value for key path but the IPC call used a bytes payload")",
      "bytes");
  // An optional argument does not turn into "none" here: with a byte body the key cannot be looked
  // up at all, which is an error and not an absence.
  expect_answer(
      h.call_payload("get_recent_logs", shell::BytesPayload{}), false,
      R"("invalid args `maxLines` for command `get_recent_logs`: command get_recent_logs expected a value for key maxLines but the IPC call used a bytes payload")",
      "bytes for an optional argument");
  expect_answer(h.call_payload("get_settings", shell::BytesPayload{{1}}), true, "null", "bytes, no arguments");
  // An argument text is parsed on the runtime; one that does not parse fails the first argument.
  expect_answer(h.call_payload("open_folder", shell::JsonText{R"({"path":"/t"})"}), true, R"("/t")", "text");
  // The text {"path": is eight characters long and ends where the value should begin, hence column
  // 8.
  expect_answer(h.call_payload("open_folder", shell::JsonText{R"({"path":)"}), false,
                R"("invalid args `path` for command `open_folder`: EOF while parsing a value at line 1 column 8")",
                "broken text");
}

TEST_F(Dispatcher, ManagedStates) {
  // Nothing has been managed in this harness yet, so bump cannot get its counter and must not run.
  expect_answer(
      h.call("bump"), false,
      R"("state not managed for field `state` on command `bump`. You must call `.manage()` before using this command")",
      "unregistered");
  // The state is looked up at its place among the parameters.
  expect_answer(h.call("needs_state", "{}"), false,
                R"("invalid args `first` for command `needs_state`: command needs_state missing required key first")",
                "first");
  // With "first" present, decoding gets as far as the state and stops there. "second" is missing
  // too, but comes later and is not mentioned.
  expect_answer(
      h.call("needs_state", R"({"first":"a"})"), false,
      R"("state not managed for field `repoState` on command `needs_state`. You must call `.manage()` before using this command")",
      "state");

  EXPECT_TRUE(h.app().manage(CounterState{}));
  CounterState other;
  *other.count = 100;
  // The counter of this second object stands at 100. Had it replaced the first, the next bump
  // would answer 101 instead of 1.
  EXPECT_FALSE(h.app().manage(other)) << "the first registered object stays";
  expect_answer(h.call("bump"), true, "1", "registered");
  expect_answer(h.call("bump"), true, "2", "same object");
}

TEST_F(Dispatcher, InlineRunsOnTheCallingThreadAndTasksOnTheRuntime) {
  // The handler compares its thread with the one that ran SetUp, which is also the thread making
  // these calls; true therefore means that it ran right here.
  expect_answer(h.call("inline_thread"), true, "true", "inline");
  expect_answer(h.call("task_thread"), true, "false", "task");

  // An inline command has answered when the dispatcher returns.
  shell::CommandCall call;
  call.name = "inline_thread";
  // Written by the reply and read below without a lock or a wait. That works only because an
  // inline command answers on this thread before invoke_handler returns; a task could still be
  // running at that point.
  std::optional<shell::Answer> answer;
  call.reply = shell::Reply([&](shell::Answer a) { answer = std::move(a); });
  EXPECT_TRUE(h.app().invoke_handler(call));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->json, "true");
}

TEST_F(Dispatcher, ShellParametersAndCoroutineHandlers) {
  expect_answer(h.call("echo_later", R"({"text":"later"})"), true, R"("later")", "coroutine");
  expect_answer(h.call("calling_window"), true, R"("main")", "window");
}

TEST_F(Dispatcher, WrittenJsonIsAnsweredAsItStands) {
  // Encoding the kept text once more would put it in quotes and escape those inside; here the
  // array comes back unchanged.
  expect_answer(h.call("written_list"), true, R"([1,{"a":"b"}])", "plain");
  expect_answer(h.call("written_later", R"({"fail":false})"), true, R"({"kept":true})", "coroutine");
  expect_answer(h.call("written_later", R"({"fail":true})"), false, R"("no list")", "its error");
}

TEST_F(Dispatcher, EscapedExceptionIsLoggedAndAnswered) {
  // Made before the calls so that both failures are logged while it is listening.
  test::LogCapture capture;
  expect_answer(h.call("explode"), false, R"("Command explode failed: boom")", "task");
  expect_answer(h.call("explode_inline"), false, R"("Command explode_inline failed: boom")", "inline");
  const auto lines = capture.lines();
  // One error line is expected for each of the two calls. Other captured lines do not count, so
  // unrelated logging does not disturb the test.
  int errors = 0;
  for (const auto& l : lines)
    errors += (l.level == log::Level::Error && l.message.find("boom") != std::string::npos) ? 1 : 0;
  EXPECT_EQ(errors, 2);
  // The exception must end only its own call; the same application goes on answering.
  expect_answer(h.call("get_settings"), true, "null", "still serving");
}

TEST(CommandTable, ANameIsRegisteredOnce) {
  CommandTable t;
  t.add(task_command("get_settings", &get_settings));
  // A different mode does not make a different command: the name alone decides. The refused row
  // leaves the table as it was, with the first one still found as a Task.
  EXPECT_THROW(t.add(inline_command("get_settings", &get_settings)), std::logic_error);
  ASSERT_EQ(t.rows().size(), 1u);
  EXPECT_EQ(t.find("get_settings")->mode, CommandMode::Task);
  const Command c = task_command("needs_state", &needs_state, arg("first"), state("repoState"), arg("second"));
  // Only keys read from the payload are listed, so the state between the two arguments does not
  // appear.
  EXPECT_EQ(c.arg_keys, (std::vector<std::string_view>{"first", "second"}));
}

// Every call gets exactly one answer, whatever its outcome, with many in flight at once.
TEST(DispatcherLoad, TenThousandConcurrentCallsEachAnsweredOnce) {
  constexpr int kCalls = 10000;
  // One counter per call, because a total alone could hide errors: one lost answer and one given
  // twice would still add up to 10000.
  std::vector<std::atomic<int>> answers(kCalls);
  std::atomic<int> total{0};
  std::atomic<int> wrong{0};
  std::mutex mu;
  std::condition_variable all_in;
  {
    // The counters, mutex and condition variable are declared outside this block, so they outlive
    // the application whose threads run the replies.
    AppHarness h(test_table(), {.workers = 8, .blocking_threads = 2});
    h.app().manage(CounterState{});
    // The remainder i % 4 picks the command. 0 echoes its text and 1 bumps the counter, both
    // successfully; 2 throws, and 3 fails because the payload has "text" but no "path". So calls 0
    // and 1 of each four are expected to be ok.
    const char* const commands[] = {"echo_later", "bump", "explode", "open_folder"};
    for (int i = 0; i < kCalls; ++i) {
      shell::CommandCall call;
      call.name = commands[i % 4];
      call.payload = nlohmann::json{{"text", std::to_string(i)}};
      const bool expect_ok = i % 4 == 0 || i % 4 == 1;
      // i and expect_ok are copied, since the reply may run after this turn of the loop has ended.
      // The other captures are references to objects that live longer.
      call.reply = shell::Reply([&, i, expect_ok](shell::Answer a) {
        answers[i].fetch_add(1);
        // Of the successful answers only the echoed text is compared. The bumps run at the same
        // time, so which call gets which number is not fixed.
        if (a.ok != expect_ok || (i % 4 == 0 && a.json != "\"" + std::to_string(i) + "\"")) wrong.fetch_add(1);
        // fetch_add returns the old value, so just one reply sees 9999 + 1 and wakes the test. It
        // takes mu first: otherwise the notification could fall between the waiting thread's look
        // at total and its going to sleep, and be lost.
        if (total.fetch_add(1) + 1 == kCalls) {
          std::lock_guard lock(mu);
          all_in.notify_all();
        }
      });
      h.app().dispatch(std::move(call));
    }
    std::unique_lock lock(mu);
    // The predicate is tested before any waiting, so nothing is missed if all the answers came in
    // before this line.
    ASSERT_TRUE(all_in.wait_for(lock, test::kTaskWait.limit, [&] { return total.load() == kCalls; }));
  }
  // The application has stopped: nothing further can arrive.
  EXPECT_EQ(total.load(), kCalls);
  EXPECT_EQ(wrong.load(), 0);
  // ASSERT stops at the first wrong count instead of printing up to ten thousand failures.
  for (int i = 0; i < kCalls; ++i) ASSERT_EQ(answers[i].load(), 1) << "call " << i;
}

// An hour is far longer than the test runs, so the call is still asleep when the application
// stops.
Task<void> never_ends(App& app) { co_await app.runtime().sleep(std::chrono::hours(1)); }

TEST(DispatcherLoad, CallStillRunningAtShutdownIsAnswered) {
  CommandTable t;
  t.add(task_command("never_ends", &never_ends));
  // Declared outside the block because the reply fills it while the harness is being destroyed.
  std::optional<shell::Answer> answer;
  {
    AppHarness h(std::move(t));
    shell::CommandCall call;
    call.name = "never_ends";
    call.reply = shell::Reply([&](shell::Answer a) { answer = std::move(a); });
    // dispatch does not wait for the answer. The harness goes out of scope right after it, with
    // the call unfinished.
    h.app().dispatch(std::move(call));
  }
  // The handler never reached its end, so this answer comes from the shutdown. A caller gets a
  // refusal instead of waiting for a reply that cannot come.
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->json, R"("Command never_ends ended without an answer")");
}

}  // namespace
}  // namespace kestro::dispatch
