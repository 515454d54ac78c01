#include "core/log/flood_guard.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kestro::log {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kFloodTarget = "kestro_launcher_lib::tests::flood";

// Keeps each written line as "message" or, for a summary, "summary <site> <suppressed> <first>".
class Recorder final : public Sink {
 public:
  void write(const Event& event) override {
    if (event.message != "log_lines_suppressed") {
      lines.push_back(event.message);
      return;
    }
    std::string text = "summary " + std::to_string(event.line);
    for (const auto& f : event.fields) {
      if (f.name == "suppressed" || f.name == "first_suppressed") text += " " + f.value;
    }
    EXPECT_EQ(event.level, Level::Warn);
    EXPECT_EQ(event.target, kFloodTarget);
    lines.push_back(text);
  }
  std::vector<std::string> lines;
};

class FloodGuardTest : public ::testing::Test {
 protected:
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::chrono::steady_clock::time_point now_{};
  std::unique_ptr<FloodGuard> guard_ =
      std::make_unique<FloodGuard>(std::vector<std::shared_ptr<Sink>>{recorder_},
                                   FloodGuard::Limits{.lines = 3, .window = 10s}, [this] { return now_; });

  // One line from the call site at `line`.
  void log(int line, std::string message) {
    guard_->write(Event{Level::Info, kFloodTarget, "site.cpp", line, message, {}});
  }
};

TEST_F(FloodGuardTest, LinesOfOneSiteBeyondTheLimitAreCountedAndTheCountWrittenAfterTheWindow) {
  for (int i = 0; i < 6; ++i) log(1, "a" + std::to_string(i));
  log(2, "b0");  // another site is not held back by the first one's flood
  now_ += 9s;
  log(1, "a6");
  now_ += 1s;  // the window of site 1 is over: its count comes first, then the line passes
  log(1, "a7");
  EXPECT_EQ(recorder_->lines, (std::vector<std::string>{"a0", "a1", "a2", "b0", "summary 1 4 a3", "a7"}));
}

TEST_F(FloodGuardTest, AFloodThatStopsIsReportedByTheNextLineOfAnyKindOrWhenTheGuardGoes) {
  for (int i = 0; i < 5; ++i) log(1, "a" + std::to_string(i));
  now_ += 11s;
  log(2, "b0");
  for (int i = 0; i < 4; ++i) log(3, "c" + std::to_string(i));
  guard_.reset();
  EXPECT_EQ(recorder_->lines,
            (std::vector<std::string>{"a0", "a1", "a2", "summary 1 2 a3", "b0", "c0", "c1", "c2", "summary 3 1 c3"}));
}

TEST_F(FloodGuardTest, LinesWithoutASourceAreToldApartByTheirMessage) {
  for (int i = 0; i < 4; ++i) guard_->write(Event{Level::Warn, kFloodTarget, nullptr, 0, "same", {}});
  guard_->write(Event{Level::Warn, kFloodTarget, nullptr, 0, "other", {}});
  EXPECT_EQ(recorder_->lines, (std::vector<std::string>{"same", "same", "same", "other"}));
}

}  // namespace
}  // namespace kestro::log
