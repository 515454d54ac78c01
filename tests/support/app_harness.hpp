#pragma once

// An application on the headless shell for command tests: calls a command by name with a JSON
// argument text and waits for its one answer.
//
//   test::AppHarness h;                      // the launcher's command table, setup hook run
//   auto a = h.call("get_settings", "{}");   // a.ok, a.json (compact JSON text)

#include <chrono>
#include <future>
#include <string>

#include "core/dispatch/app.hpp"
#include "support/wait_limits.hpp"
#include "tools/headless_shell.hpp"

namespace kestro::test {

// The compact JSON text of a string, as an answer carries an error text.
std::string quoted(const std::string& text);
// The compact JSON text of a coded rejection {"code", "message"}.
std::string rejection(const std::string& code, const std::string& message);

class AppHarness {
 public:
  // The launcher's own command table, with the setup hook run; returns once the start-up load of
  // the game list has ended (games-loaded or games-error).
  AppHarness();
  // A table of the test's own; the setup hook is not run.
  explicit AppHarness(dispatch::CommandTable commands,
                      Runtime::Options runtime = {.workers = 4, .blocking_threads = 4});
  // The same with an application configuration of the test's own (a signing key, say).
  AppHarness(dispatch::CommandTable commands, shell::AppContext context,
             Runtime::Options runtime = {.workers = 4, .blocking_threads = 4});

  tools::HeadlessShell& shell() noexcept { return shell_; }
  dispatch::App& app() noexcept { return app_; }

  // Dispatches one call and waits for its answer. An answer that has not come within `limit` (a
  // safety net) fails the test with the limit's name; the wait then goes on until the answer
  // comes, so that the command left behind never outlives what it uses.
  shell::Answer call(const std::string& name, const std::string& json_args = "{}", const WaitLimit& limit = kTaskWait);
  shell::Answer call_payload(const std::string& name, shell::Payload payload, const WaitLimit& limit = kTaskWait);
  // The same call as made by the page of another window, or by a page that is not the app's own.
  shell::Answer call_from(const shell::CallingWindow& window, const std::string& name,
                          const std::string& json_args = "{}", const WaitLimit& limit = kTaskWait);
  // Dispatches one call without waiting; the future holds its answer once it comes.
  std::future<shell::Answer> send(const std::string& name, const std::string& json_args = "{}");

 private:
  std::future<shell::Answer> send_from(const shell::CallingWindow& window, const std::string& name,
                                       shell::Payload payload);
  shell::Answer call_from_window(const shell::CallingWindow& window, const std::string& name, shell::Payload payload,
                                 const WaitLimit& limit);

  tools::HeadlessShell shell_;
  dispatch::App app_;
};

}  // namespace kestro::test
