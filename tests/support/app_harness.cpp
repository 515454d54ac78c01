#include "support/app_harness.hpp"

#include <memory>

#include <gtest/gtest.h>

#include "core/shell/command_list.hpp"
#include "core/shell/setup.hpp"

namespace kestro::test {

std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

AppHarness::AppHarness() : app_(shell_, build_app_context(), build_command_table(), {.workers = 4, .blocking_threads = 4}) {
  for (const auto& w : app_.context().windows) shell_.add_window(w.label);
  if (auto r = setup_app(app_, SetupCaptures{}); !r) ADD_FAILURE() << "setup failed: " << r.error();
}

AppHarness::AppHarness(CommandTable commands, Runtime::Options runtime)
    : app_(shell_, build_app_context(), std::move(commands), runtime) {
  for (const auto& w : app_.context().windows) shell_.add_window(w.label);
}

Answer AppHarness::call(const std::string& name, const std::string& json_args, std::chrono::milliseconds timeout) {
  return call_payload(name, Payload(nlohmann::json::parse(json_args)), timeout);
}

Answer AppHarness::call_payload(const std::string& name, Payload payload, std::chrono::milliseconds timeout) {
  return call_from_window(CallingWindow{"main"}, name, std::move(payload), timeout);
}

Answer AppHarness::call_from(const CallingWindow& window, const std::string& name, const std::string& json_args,
                             std::chrono::milliseconds timeout) {
  return call_from_window(window, name, Payload(nlohmann::json::parse(json_args)), timeout);
}

std::future<Answer> AppHarness::send(const std::string& name, const std::string& json_args) {
  return send_from(CallingWindow{"main"}, name, Payload(nlohmann::json::parse(json_args)));
}

std::future<Answer> AppHarness::send_from(const CallingWindow& window, const std::string& name, Payload payload) {
  auto answer = std::make_shared<std::promise<Answer>>();
  auto done = answer->get_future();
  CommandCall call;
  call.name = name;
  call.payload = std::move(payload);
  call.reply = Reply([answer](Answer a) { answer->set_value(std::move(a)); });
  call.window = window;
  app_.dispatch(std::move(call));
  return done;
}

Answer AppHarness::call_from_window(const CallingWindow& window, const std::string& name, Payload payload,
                                    std::chrono::milliseconds timeout) {
  auto done = send_from(window, name, std::move(payload));
  if (done.wait_for(timeout) != std::future_status::ready) {
    ADD_FAILURE() << "no answer from " << name;
    return Answer::reject_text("no answer");
  }
  return done.get();
}

}  // namespace kestro::test
