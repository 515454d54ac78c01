/*
 * Drives a page in WebKit over the WebDriver HTTP protocol, through a WebKitWebDriver child
 * process that listens on a free loopback port. A session must be opened with try_start_session
 * before any other command, since their paths carry the session id it stores. Every command goes
 * through call, which turns transport, format and driver errors into exceptions. The polling
 * methods until, until_equal and type catch those exceptions and look again until their limit,
 * while the one-shot methods let them reach the caller.
 */
#include "journey/webdriver.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/updater/minisign.hpp"
#include "support/loopback_server.hpp"
#include "support/sandbox.hpp"
#include "support/wait.hpp"

namespace kestro::test {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kDriverProgram = "WebKitWebDriver";
// A WebDriver element reference's key in JSON.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// Walks the colon-separated entries in order, so the first executable match wins: "/usr/bin:/bin"
// tries /usr/bin, then /bin. For the last entry colon is npos, substr then takes all that is left,
// and the loop must break before remove_prefix. An empty entry between two colons gives a relative
// path, looked up in the current directory.
std::optional<fs::path> find_on_path(const char* program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const fs::path candidate = fs::path(rest.substr(0, colon)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// curl may deliver one answer in several pieces, hence the append. Returning any other count than
// the bytes received would make curl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

bool WebDriver::available() { return find_on_path(kDriverProgram).has_value(); }

// Starting the process does not wait for it to listen on its port, so the first attempts to open a
// session may fail and have to be repeated.
WebDriver::WebDriver(const std::string& inspector, std::function<void()> between)
    : between_(std::move(between)), port_(free_loopback_port()) {
  const auto program = find_on_path(kDriverProgram);
  if (!program) throw std::runtime_error("WebKitWebDriver is not installed (scripts/bootstrap installs it)");
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      program->string(), "--port=" + std::to_string(port_), "--host=local", "--target=" + inspector});
}

WebDriver::~WebDriver() = default;

nlohmann::json WebDriver::call(const std::string& method, const std::string& path, const nlohmann::json* body) {
  CURL* curl = curl_easy_init();
  if (!curl) throw std::runtime_error("curl_easy_init failed");
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
  std::string answer;
  // Lives until the transfer is over, because CURLOPT_POSTFIELDS keeps the pointer and does not
  // copy the text.
  const std::string payload = body ? body->dump() : std::string();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Proxy settings in the environment must not divert requests meant for the loopback driver.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (body) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  // The driver answers every command well within this; a hang is a failure, not a wait.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  const CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) throw std::runtime_error(method + " " + path + ": " + curl_easy_strerror(rc));
  // Parsing without exceptions lets an answer that is not JSON be reported below with its raw
  // text, along with the command that got it.
  auto json = nlohmann::json::parse(answer, nullptr, false);
  if (json.is_discarded() || !json.contains("value")) throw std::runtime_error(method + " " + path + ": " + answer);
  // Failure is read from the body, not the HTTP status. The test looks at the value alone, so a
  // script that itself returns an object with an "error" key also ends as an exception; invoke
  // relies on this for refused commands.
  if (json["value"].is_object() && json["value"].contains("error")) {
    throw std::runtime_error(method + " " + path + ": " + json["value"].dump());
  }
  return json["value"];
}

// A refused or failed session request gives false and leaves its reason in last_error_, so the
// caller can try again. Once the session exists, a failure to set the timeouts is thrown instead.
bool WebDriver::try_start_session() {
  const nlohmann::json request = {{"capabilities", {{"alwaysMatch", nlohmann::json::object()}}}};
  try {
    session_ = call("POST", "/session", &request)["sessionId"].get<std::string>();
  } catch (const std::exception& e) {
    last_error_ = e.what();
    return false;
  }
  // In milliseconds. The 30 s for scripts is below the 60 s curl allows, so a script that never
  // finishes is reported by the driver itself. With no implicit wait, looking up a missing element
  // fails at once.
  const nlohmann::json timeouts = {{"script", 30000}, {"implicit", 0}};
  call("POST", "/session/" + session_ + "/timeouts", &timeouts);
  return true;
}

// The script runs as a function body: it needs a return to give a value, and reads args through
// arguments.
nlohmann::json WebDriver::execute(const std::string& script, nlohmann::json args) {
  const nlohmann::json body = {{"script", script}, {"args", std::move(args)}};
  return call("POST", "/session/" + session_ + "/execute/sync", &body);
}

// The driver adds a callback after the given args, and the answer comes only when the script calls
// it.
nlohmann::json WebDriver::execute_async(const std::string& script, nlohmann::json args) {
  const nlohmann::json body = {{"script", script}, {"args", std::move(args)}};
  return call("POST", "/session/" + session_ + "/execute/async", &body);
}

// A command that succeeds returns the wrapper with ok and value, not the bare value. One that the
// page rejects answers with an "error" key, which call turns into an exception.
nlohmann::json WebDriver::invoke(const std::string& command, const nlohmann::json& args) {
  return execute_async(R"JS(
const [command, args, done] = arguments;
window.__KESTRO_BRIDGE__.invoke(command, args).then(
  (value) => done({ ok: true, value: value === undefined ? null : value }),
  (error) => done({ ok: false, error: String(error && error.message ? error.message : error) }));
)JS",
                       nlohmann::json::array({command, args}));
}

::testing::AssertionResult WebDriver::until(const std::string& script,
                                            const std::function<bool(const nlohmann::json&)>& done,
                                            const WaitLimit& limit, nlohmann::json* last) {
  // Kept outside the lookup so that the last answer, or the last script failure, is still there
  // for the caller and the message. A failing script counts as "not yet", which lets a wait
  // outlast a page that is still loading.
  nlohmann::json seen;
  const auto look = [&] {
    try {
      seen = execute(script);
    } catch (const std::exception& e) {
      seen = std::string("the script failed: ") + e.what();
      return false;
    }
    return done(seen);
  };
  auto result = eventually(look, limit, between_);
  if (last) *last = seen;
  if (!result) result << "; the page answered last " << seen.dump() << "\n  to: " << script;
  return result;
}

::testing::AssertionResult WebDriver::until_equal(const std::string& script, const nlohmann::json& expected,
                                                  const WaitLimit& limit, nlohmann::json* last) {
  // JSON numbers compare by value, so a signed 2 from the page equals an unsigned 2 from the test.
  auto result = until(
      script, [&](const nlohmann::json& value) { return value == expected; }, limit, last);
  if (!result) result << "\n  waiting for " << expected.dump();
  return result;
}

std::string WebDriver::find(const std::string& css) {
  const nlohmann::json body = {{"using", "css selector"}, {"value", css}};
  return call("POST", "/session/" + session_ + "/element", &body)[kElementKey].get<std::string>();
}

// The text must match whole once trimmed, and the first such element in document order is taken.
std::string WebDriver::find_with_text(const std::string& css, const std::string& text) {
  const nlohmann::json found = execute(
      "return [...document.querySelectorAll(arguments[0])].find((e) => e.textContent.trim() === arguments[1])"
      " ?? null;",
      nlohmann::json::array({css, text}));
  if (!found.is_object() || !found.contains(kElementKey)) {
    throw std::runtime_error("no " + css + " reads \"" + text + "\"");
  }
  return found[kElementKey].get<std::string>();
}

void WebDriver::click(const std::string& element) {
  // The command takes no parameters but still needs a JSON object as its body, so an empty one is
  // sent.
  const nlohmann::json body = nlohmann::json::object();
  call("POST", "/session/" + session_ + "/element/" + element + "/click", &body);
}

::testing::AssertionResult WebDriver::type(const std::string& css, const std::string& text, const WaitLimit& limit) {
  // Each attempt selects the whole content before typing, so a retry replaces what an earlier one
  // left: a field holding "ab" ends as "abc", not "ababc".
  nlohmann::json held;
  const auto typed = [&] {
    try {
      // Focused, the field keeps its selection when the keys come (the driver moves the caret to
      // the end only of a field it has to focus itself).
      const nlohmann::json field = execute(
          "const field = document.querySelector(arguments[0]);"
          " if (!field) return null; field.focus(); field.select(); return field;",
          nlohmann::json::array({css}));
      if (!field.is_object() || !field.contains(kElementKey)) {
        held = "no field " + css;
        return false;
      }
      // The driver sends no empty text: a Backspace empties the selected text instead.
      const nlohmann::json keys = {{"text", text.empty() ? std::string("\uE003") : text}};
      call("POST", "/session/" + session_ + "/element/" + field[kElementKey].get<std::string>() + "/value", &keys);
      // Read back once the page has drawn twice: a render that was under way, or that the keys
      // brought about, has written the page's model into the field by then.
      held = execute_async(
          "const [css, done] = arguments; requestAnimationFrame(() => requestAnimationFrame(() =>"
          " done(document.querySelector(css)?.value ?? null)));",
          nlohmann::json::array({css}));
    } catch (const std::exception& e) {
      held = std::string("the driver failed: ") + e.what();
      return false;
    }
    // A field that vanished after the keys reads back as null, which equals no text and leads to
    // another attempt.
    return held == text;
  };
  auto result = eventually(typed, limit, between_);
  if (!result) result << "; " << css << " held " << held.dump() << " instead of " << nlohmann::json(text).dump();
  return result;
}

// Unlike type, this neither selects what the field holds nor reads it back, and it tries only
// once.
void WebDriver::press_keys(const std::string& css, const std::string& keys) {
  const nlohmann::json body = {{"text", keys}};
  call("POST", "/session/" + session_ + "/element/" + find(css) + "/value", &body);
}

void WebDriver::save_screenshot(const fs::path& png) {
  // WebKit takes the picture from the next frame the view presents. Drawn without compositing (on
  // a machine without a graphics device), the view presents a frame only when something is
  // painted, so a page at rest would never give one: a point of the page that nobody can see is
  // repainted meanwhile.
  execute(
      "const dot = document.createElement('div');"
      "dot.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;"
      "background:#000;opacity:0;z-index:2147483647';"
      "document.documentElement.appendChild(dot);"
      "let on = false;"
      "window.__kestroScreenshotDot = { dot, timer: setInterval(() => { on = !on; dot.style.opacity = on ? '0.002' : "
      "'0'; }, 16) };");
  // The dot and its timer hang on window because each execute runs as a separate function, whose
  // locals the later clean-up could not reach.
  std::string encoded;
  try {
    encoded = call("GET", "/session/" + session_ + "/screenshot", nullptr).get<std::string>();
  } catch (...) {
    // The timer would go on repainting the page after a failed picture, so it is stopped here too.
    // The check covers a page that was replaced meanwhile and no longer has the dot.
    execute("const d = window.__kestroScreenshotDot; if (d) { clearInterval(d.timer); d.dot.remove(); }");
    throw;
  }
  execute("const d = window.__kestroScreenshotDot; clearInterval(d.timer); d.dot.remove();");
  const auto bytes = updater::base64_decode(encoded);
  if (!bytes) throw std::runtime_error("the screenshot is not base64");
  write_file(png, *bytes);
}

}  // namespace kestro::test
