#pragma once

// A WebDriver client for the launcher's own window: WebKit's driver (WebKitWebDriver, Debian
// package webkit2gtk-driver) connected to a launcher started with the test-only automation switch
// and WEBKIT_INSPECTOR_SERVER at `inspector` (see app/web_view.cpp). The page it drives is the
// real one, with its bridge to the core.
//
//   WebDriver driver(inspector, [&] { launcher.pump(); });  // starts the driver on a free port
//   eventually(launcher, [&] { return driver.try_start_session(); });  // attaches to the page
//   driver.execute("return document.title");     // a script's result as JSON
//   ASSERT_TRUE(driver.until_equal("return document.title", "Kestro", kWindowWait));
//   driver.click(driver.find("[data-uid=ember]"));
//   ASSERT_TRUE(driver.type("[data-testid=name]", "Bramble"));
//   driver.save_screenshot(".../journey-1.png");
//
// A check of the page waits for its own condition (until, until_equal, type), never reads once:
// the page renders at its own pace, which a busy machine slows. Every other call fails the test
// (and throws) when the driver answers an error.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/child_process.hpp"
#include "support/wait_limits.hpp"

namespace kestro::test {

class WebDriver {
 public:
  // `between` runs between two looks of a wait (where the test reads the launcher's output, which
  // would block the launcher once its pipe is full); a short sleep when there is none.
  explicit WebDriver(const std::string& inspector, std::function<void()> between = {});
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;
  ~WebDriver();

  // Whether the driver program is installed (scripts/bootstrap installs it).
  static bool available();

  // Opens the session on the launcher's page; false while the driver or the launcher's inspector
  // are not listening yet (last_error() says what failed).
  bool try_start_session();
  const std::string& last_error() const noexcept { return last_error_; }

  // Runs `script` (a function body; `arguments` holds `args`) and answers its return value.
  nlohmann::json execute(const std::string& script, nlohmann::json args = nlohmann::json::array());
  // The same for a script that ends by calling its last argument with the value.
  nlohmann::json execute_async(const std::string& script, nlohmann::json args = nlohmann::json::array());
  // The bridge call `command` with `args` made by the page: {"ok": true, "value": ...} or
  // {"ok": false, "error": "..."}.
  nlohmann::json invoke(const std::string& command, const nlohmann::json& args = nlohmann::json::object());

  // Runs `script` until its value satisfies `done`, within `limit`. A script that fails (an element
  // it reads is not there yet) counts as not yet, its error as its value. The failure names the
  // limit, the script and the value it gave last; `last` (when given) receives that value.
  ::testing::AssertionResult until(const std::string& script, const std::function<bool(const nlohmann::json&)>& done,
                                   const WaitLimit& limit, nlohmann::json* last = nullptr);
  // The same, until the value is `expected`.
  ::testing::AssertionResult until_equal(const std::string& script, const nlohmann::json& expected,
                                         const WaitLimit& limit, nlohmann::json* last = nullptr);

  // The element the CSS selector finds first (its WebDriver reference).
  std::string find(const std::string& css);
  // The first element `css` finds whose text, trimmed, is `text` (a menu entry by its label).
  std::string find_with_text(const std::string& css, const std::string& text);
  void click(const std::string& element);
  // Replaces the text of the field `css` finds with `text`, typed as keystrokes, and reads it back
  // until the field holds exactly `text`, within `limit`. One script focuses the field and selects
  // its text, whatever the page last wrote there, and the keys replace the selection: the field
  // never stands empty while the page's model still holds the old text (a render would write that
  // back, and the keys would follow it). The keys' input events give the page the text as they
  // do a player's; should a render still write the model back before them, the field is typed
  // again. The failure says what the field held last.
  ::testing::AssertionResult type(const std::string& css, const std::string& text, const WaitLimit& limit);
  // Sends keys that act rather than write (Enter: "\uE007", WebDriver's key codes) to the field
  // `css` finds, where its caret is.
  void press_keys(const std::string& css, const std::string& keys);

  // The page as the window shows it, as a PNG file.
  void save_screenshot(const std::filesystem::path& png);

 private:
  nlohmann::json call(const std::string& method, const std::string& path, const nlohmann::json* body);

  std::function<void()> between_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
  std::string session_;
  std::string last_error_;
};

}  // namespace kestro::test
