#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/app_harness.hpp"
#include "support/heap_in_use.hpp"
#include "support/wait.hpp"
#include "tools/invoke_runner.hpp"

namespace kestro::tools {
namespace {

struct Cell {
  static constexpr std::string_view kStateName = "Cell";
  std::shared_ptr<std::atomic<int>> value = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> waiting = std::make_shared<std::atomic<int>>(0);  // wait_for_value calls under way
};

void set_value(int value, Cell& cell) { cell.value->store(value); }
int get_value(Cell& cell) { return cell.value->load(); }
Task<std::string> slow_echo(dispatch::App& app, std::string text, std::uint32_t delay_ms) {
  co_await app.runtime().sleep(std::chrono::milliseconds(delay_ms));
  co_return text;
}
// Waits (up to a safety limit) until another call has stored `value`.
Task<bool> wait_for_value(dispatch::App& app, int value, Cell& cell) {
  cell.waiting->fetch_add(1);
  for (int i = 0; i < 30000 && cell.value->load() != value; ++i)
    co_await app.runtime().sleep(std::chrono::milliseconds(1));
  co_return cell.value->load() == value;
}
void quit(dispatch::App& app, int code) { app.shell().exit(code); }
void emit(dispatch::App& app, std::string event) { app.shell().events().emit(event, "{\n  \"spread\": [1,\n 2]\n}"); }
int tool_inline(int x) { return x; }

dispatch::CommandTable table() {
  dispatch::CommandTable t;
  t.add(dispatch::task_command("set_value", &set_value, dispatch::arg("value"), dispatch::state("cell")));
  t.add(dispatch::task_command("get_value", &get_value, dispatch::state("cell")));
  t.add(dispatch::task_command("slow_echo", &slow_echo, dispatch::arg("text"), dispatch::arg("delayMs")));
  t.add(dispatch::task_command("wait_for_value", &wait_for_value, dispatch::arg("value"), dispatch::state("cell")));
  t.add(dispatch::task_command("quit", &quit, dispatch::arg("code")));
  t.add(dispatch::task_command("emit", &emit, dispatch::arg("event")));
  t.add(dispatch::inline_command("tool_inline", &tool_inline, dispatch::arg("x")));
  return t;
}

class Invoker : public ::testing::Test {
 protected:
  Invoker() { h.app().manage(Cell{}); }

  int run(const InvokeOptions& options, const std::vector<Invocation>& calls, const std::string& input = "") {
    std::istringstream in(input);
    shell::ShellHooks hooks;
    hooks.invoke_handler = [this](shell::CommandCall& c) { return h.app().invoke_handler(c); };
    return run_invocations(h.shell(), hooks, options, calls, in, out);
  }

  std::ostringstream out;  // outlives the application: late answers may still print
  test::AppHarness h{table()};
};

TEST_F(Invoker, SequentialCallsSeeEarlierChanges) {
  EXPECT_EQ(run({}, {{"set_value", R"({"value":41})"}, {"get_value", "{}"}, {"nope", "{}"}, {"set_value", "{}"}}), 0);
  EXPECT_EQ(out.str(),
            "OK null\nOK 41\nERR \"Command nope not found\"\n"
            "ERR \"invalid args `value` for command `set_value`: command set_value missing required key value\"\n");
}

TEST_F(Invoker, AllAtOnceStillPrintsInCallOrder) {
  InvokeOptions options;
  options.all_at_once = true;
  // The first call can only end once the third has run.
  EXPECT_EQ(run(options, {{"wait_for_value", R"({"value":7})"},
                          {"slow_echo", R"({"text":"second","delayMs":20})"},
                          {"set_value", R"({"value":7})"}}),
            0);
  EXPECT_EQ(out.str(), "OK true\nOK \"second\"\nOK null\n");
}

TEST_F(Invoker, ReadsLinesFromInput) {
  const std::string input =
      "# a comment\n"
      "\n"
      "set_value {\"value\": 5}\n"
      "   get_value\n"
      "tool_inline\t{\"x\": 2}\r\n"
      "get_value {broken\n";
  EXPECT_EQ(run({}, {}, input), 1) << "a call whose argument is not JSON fails the run";
  EXPECT_EQ(out.str(),
            "OK null\nOK 5\nOK 2\nERR \"invalid JSON for get_value: key must be a string at line 1 column 2\"\n");
}

// Standard input whose lines come one by one, each once the test lets it (as a pipe gives the lines
// a script writes while the calls before them run); the input ends when a line is not let through.
class PacedInput : public std::streambuf {
 public:
  PacedInput(std::vector<std::string> lines, std::function<bool(std::size_t)> may_come)
      : lines_(std::move(lines)), may_come_(std::move(may_come)) {}

 protected:
  int_type underflow() override {
    if (next_ == lines_.size() || !may_come_(next_)) return traits_type::eof();
    current_ = lines_[next_++];
    setg(current_.data(), current_.data(), current_.data() + current_.size());
    return traits_type::to_int_type(current_.front());
  }

 private:
  std::vector<std::string> lines_;
  std::function<bool(std::size_t)> may_come_;
  std::size_t next_ = 0;
  std::string current_;
};

// A call read from the input once the call before it runs is sent at once, as a call given on the
// command line is: the first can end only once the second has run.
TEST_F(Invoker, AllAtOnceSendsEachLineReadWhileTheCallsBeforeRun) {
  const auto& waiting = h.app().try_state<Cell>()->waiting;
  PacedInput paced({"wait_for_value {\"value\":7}\n", "set_value {\"value\":7}\n"}, [&](std::size_t line) {
    return line == 0 || static_cast<bool>(test::eventually([&] { return waiting->load() == 1; }));
  });
  std::istream in(&paced);
  InvokeOptions options;
  options.all_at_once = true;
  shell::ShellHooks hooks;
  hooks.invoke_handler = [this](shell::CommandCall& c) { return h.app().invoke_handler(c); };
  EXPECT_EQ(run_invocations(h.shell(), hooks, options, {}, in, out), 0);
  EXPECT_EQ(out.str(), "OK true\nOK null\n");
}

TEST_F(Invoker, ACommandEndingTheLoopStopsTheRun) {
  EXPECT_EQ(run({}, {{"quit", R"({"code":4})"}, {"set_value", R"({"value":1})"}}), 4);
  EXPECT_EQ(get_value(*h.app().try_state<Cell>()), 0) << "nothing is sent after the loop ended";
}

TEST_F(Invoker, ListsCommandsAndStates) {
  print_command_list(h.app().commands(), {"Cell"}, out);
  EXPECT_EQ(out.str(),
            "command set_value task value\n"
            "command get_value task\n"
            "command slow_echo task text delayMs\n"
            "command wait_for_value task value\n"
            "command quit task code\n"
            "command emit task event\n"
            "command tool_inline inline x\n"
            "state Cell\n");
}

// An output that others can watch: what was written so far, and a wait for a text in it.
class WatchedOutput : public std::stringbuf {
 public:
  std::string text() {
    std::lock_guard lock(mu_);
    return str();
  }
  void wait_for(const std::string& text) {
    std::unique_lock lock(mu_);
    written_.wait(lock, [&] { return str().find(text) != std::string::npos; });
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mu_);
    return std::stringbuf::xsputn(s, n);
  }
  int_type overflow(int_type c) override {
    std::lock_guard lock(mu_);
    return std::stringbuf::overflow(c);
  }
  int sync() override {
    written_.notify_all();
    return 0;
  }

 private:
  std::recursive_mutex mu_;  // the base's xsputn calls overflow
  std::condition_variable_any written_;
};

TEST_F(Invoker, EventsAreLinesAmongTheAnswersFromTheStartOfTheRun) {
  h.app().shell().events().emit("before", "1");  // as a start-up task would, before any call
  InvokeOptions options;
  options.events = true;
  EXPECT_EQ(run(options, {{"emit", R"({"event":"during"})"}, {"get_value", "{}"}}), 0);
  EXPECT_EQ(out.str(), "EVENT before 1\nEVENT during {\"spread\":[1,2]}\nOK null\nOK 0\n");
}

// The wait begins once the last answer is printed: an event emitted only after that still ends
// it, and a command that ends the loop meanwhile ends the run with its code.
TEST_F(Invoker, WaitsAfterTheLastAnswerForLaterEvents) {
  const struct {
    const char* command;  // the call made once the run has printed its last answer
    const char* args;
    int status;
  } cases[] = {{"emit", R"({"event":"late"})", 0}, {"quit", R"({"code":5})", 5}};
  for (const auto& c : cases) {
    test::AppHarness app{table()};
    WatchedOutput buf;
    std::ostream watched(&buf);
    InvokeOptions options;
    options.events = true;
    options.wait_for = {"late", "late"};
    options.timeout = std::chrono::minutes(5);
    std::thread releaser([&] {
      buf.wait_for("OK null\n");
      app.send(c.command, c.args);
    });
    std::istringstream in;
    shell::ShellHooks hooks;
    hooks.invoke_handler = [&app](shell::CommandCall& call) { return app.app().invoke_handler(call); };
    const int status = run_invocations(app.shell(), hooks, options, {{"emit", R"({"event":"late"})"}}, in, watched);
    releaser.join();
    EXPECT_EQ(status, c.status) << c.command;
    if (c.status == 0) {
      EXPECT_EQ(buf.text(), "EVENT late {\"spread\":[1,2]}\nOK null\nEVENT late {\"spread\":[1,2]}\n");
    }
  }
}

std::string sized_answer(std::uint32_t chars) { return std::string(chars, 'x'); }
std::uint64_t heap_now() { return test::heap_in_use(); }

// Keeps the short lines written to it and lets the long ones go.
class ShortLines : public std::streambuf {
 public:
  std::vector<std::string> lines;

 protected:
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    if (c != '\n') {
      if (line_.size() < 256) line_ += static_cast<char>(c);
      ++length_;
    } else {
      if (length_ < 256) lines.push_back(line_);
      line_.clear();
      length_ = 0;
    }
    return c;
  }

 private:
  std::string line_;
  std::size_t length_ = 0;
};

// A tool left running answers call after call: each answer is let go once printed.
TEST(InvokerMemory, KeepsNoAnswerOnceItIsPrinted) {
  dispatch::CommandTable commands;
  commands.add(dispatch::task_command("sized", &sized_answer, dispatch::arg("chars")));
  commands.add(dispatch::inline_command("heap", &heap_now));
  test::AppHarness app{std::move(commands)};
  constexpr std::uint32_t kAnswerChars = 1U << 20;
  const std::string sized = "sized {\"chars\":" + std::to_string(kAnswerChars) + "}\n";
  std::string input;
  for (int i = 0; i < 8; ++i) input += sized;  // the warm-up: the printer's buffer reaches its size
  input += "heap\n";
  for (int i = 0; i < 40; ++i) input += sized;
  input += "heap\n";
  std::istringstream in(input);
  ShortLines kept;
  std::ostream out(&kept);
  shell::ShellHooks hooks;
  hooks.invoke_handler = [&app](shell::CommandCall& call) { return app.app().invoke_handler(call); };
  ASSERT_EQ(run_invocations(app.shell(), hooks, {}, {}, in, out), 0);
  ASSERT_EQ(kept.lines.size(), 2u) << "the two heap figures; every sized answer is a long line";
  const auto before = std::stoull(kept.lines[0].substr(3));
  const auto after = std::stoull(kept.lines[1].substr(3));
  // 40 answers of 1 MiB were printed after the first figure: what stays is less than a quarter.
  EXPECT_LT(after > before ? after - before : 0, 10ULL * kAnswerChars)
      << "the runner kept " << (after - before) / 1024 << " KiB of 40 printed answers";
}

}  // namespace
}  // namespace kestro::tools
