#pragma once

// A WebDriver client for the launcher's own window: WebKit's driver (WebKitWebDriver, Debian
// package webkit2gtk-driver) connected to a launcher started with the test-only automation switch
// and WEBKIT_INSPECTOR_SERVER at `inspector` (see app/web_view.cpp). The page it drives is the
// real one, with its bridge to the core.
//
//   WebDriver driver(inspector);                 // starts the driver on a free port
//   eventually(launcher, [&] { return driver.try_start_session(); });  // attaches to the page
//   driver.execute("return document.title");     // a script's result as JSON
//   driver.click(driver.find("[data-uid=ember]"));
//   driver.save_screenshot(".../journey-1.png");
//
// Every call fails the test (and throws) when the driver answers an error.

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/child_process.hpp"

namespace kestro::test {

class WebDriver {
 public:
  explicit WebDriver(const std::string& inspector);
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

  // The element the CSS selector finds first (its WebDriver reference).
  std::string find(const std::string& css);
  // The first element `css` finds whose text, trimmed, is `text` (a menu entry by its label).
  std::string find_with_text(const std::string& css, const std::string& text);
  void click(const std::string& element);
  // Empties a text field, then types `text` into it as keystrokes.
  void type(const std::string& element, const std::string& text);

  // The page as the window shows it, as a PNG file.
  void save_screenshot(const std::filesystem::path& png);

 private:
  nlohmann::json call(const std::string& method, const std::string& path, const nlohmann::json* body);

  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
  std::string session_;
  std::string last_error_;
};

}  // namespace kestro::test
