/*
 * Drives an application on a headless shell from the test's thread. Every call ends in send_from,
 * which joins the payload to a reply that fulfils a promise and dispatches it; the waiting forms
 * then block on the future. The default constructor also runs setup and waits for the first game
 * list, while the others take the test's own command table and only add the windows.
 */
#include "support/app_harness.hpp"
#include "core/app/configuration.hpp"

#include <memory>

#include <gtest/gtest.h>

#include "core/app/command_list.hpp"
#include "core/app/setup.hpp"
#include "support/block_on.hpp"

namespace kestro::test {

std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }
// nlohmann::json keeps object keys sorted, so the text has "code" before "message".
std::string rejection(const std::string& code, const std::string& message) {
  return nlohmann::json{{"code", code}, {"message", message}}.dump();
}

AppHarness::AppHarness()
    : app_(shell_, app::build_app_context(), app::build_command_table(), {.workers = 4, .blocking_threads = 4}) {
  for (const auto& w : app_.context().windows) shell_.add_window(w.label);
  if (auto r = setup_app(app_, app::SetupCaptures{}); !r) {
    ADD_FAILURE() << "setup failed: " << r.error();
    return;
  }
  // The start-up load stores its list when it ends: waiting for it here keeps it from replacing
  // a list the test sets, and its log lines from landing among the test's own.
  const auto until = std::chrono::steady_clock::now() + kTaskWait.limit;
  // The load ends in one event or the other, so each gets a wait of 10 ms in turn.
  while (!shell_.wait_for_event("games-loaded", std::chrono::milliseconds(10)) &&
         !shell_.wait_for_event("games-error", std::chrono::milliseconds(10))) {
    if (std::chrono::steady_clock::now() > until) {
      // This records a failure without throwing, so the harness is still built and the test body
      // still runs.
      ADD_FAILURE() << "the start-up load of the game list did not end";
      break;
    }
  }
}

AppHarness::AppHarness(dispatch::CommandTable commands, Runtime::Options runtime)
    : AppHarness(std::move(commands), app::build_app_context(), runtime) {}

AppHarness::AppHarness(dispatch::CommandTable commands, shell::AppContext context, Runtime::Options runtime)
    : app_(shell_, std::move(context), std::move(commands), runtime) {
  for (const auto& w : app_.context().windows) shell_.add_window(w.label);
}

shell::Answer AppHarness::call(const std::string& name, const std::string& json_args, const WaitLimit& limit) {
  // Malformed argument text throws here, before anything is dispatched.
  return call_payload(name, shell::Payload(nlohmann::json::parse(json_args)), limit);
}

shell::Answer AppHarness::call_payload(const std::string& name, shell::Payload payload, const WaitLimit& limit) {
  return call_from_window(shell::CallingWindow{"main"}, name, std::move(payload), limit);
}

shell::Answer AppHarness::call_from(const shell::CallingWindow& window, const std::string& name,
                                    const std::string& json_args, const WaitLimit& limit) {
  return call_from_window(window, name, shell::Payload(nlohmann::json::parse(json_args)), limit);
}

std::future<shell::Answer> AppHarness::send(const std::string& name, const std::string& json_args) {
  return send_from(shell::CallingWindow{"main"}, name, shell::Payload(nlohmann::json::parse(json_args)));
}

std::future<shell::Answer> AppHarness::send_from(const shell::CallingWindow& window, const std::string& name,
                                                 shell::Payload payload) {
  // Shared with the reply callback, which can run on another thread after this function has
  // returned. A promise takes one value only: a second answer would throw.
  auto answer = std::make_shared<std::promise<shell::Answer>>();
  auto done = answer->get_future();
  shell::CommandCall call;
  call.name = name;
  call.payload = std::move(payload);
  call.reply = shell::Reply([answer](shell::Answer a) { answer->set_value(std::move(a)); });
  call.window = window;
  app_.dispatch(std::move(call));
  return done;
}

shell::Answer AppHarness::call_from_window(const shell::CallingWindow& window, const std::string& name,
                                           shell::Payload payload, const WaitLimit& limit) {
  auto done = send_from(window, name, std::move(payload));
  // The command's name goes into the failure text, so a late answer can be told apart from others.
  return result_of(done, limit, "the answer of " + name);
}

}  // namespace kestro::test
