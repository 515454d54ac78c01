#pragma once

// Plays the user's web browser in sign-in tests. Put it in place of the session's opener and
// every sign-in address is fetched as a browser would, redirects followed, so the fake backend's
// portal (fake_backend.hpp) sends it on to the launcher's callback with the right state and a
// token:
//
//   auto browser = std::make_shared<BrowserStandIn>();
//   h.app().try_state<session::AuthSession>()->set_url_opener(browser);
//   h.call("browser_login", R"({"gameUid":"g1"})");
//   browser->wait_for_visits(1)[0].status  // 200: the launcher's success page
//
// In Mode::Ignore it only records the addresses, like a user who never signs in; in Mode::Fail it
// records them and reports that no browser could be opened.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/session/auth_session.hpp"
#include "support/wait_limits.hpp"

namespace kestro::test {

class BrowserStandIn : public session::UrlOpener {
 public:
  enum class Mode { Follow, Ignore, Fail };

  struct Visit {
    std::string address;    // as the launcher handed it over
    int status = 0;         // of the last answer (0 when none came)
    std::string final_url;  // after redirects
    std::string body;
    std::string error;  // the transport's text when no answer came
  };

  explicit BrowserStandIn(Mode mode = Mode::Follow);

  Task<Expected<void, std::string>> open(Runtime& rt, const std::string& url) override;
  // What the user does with an address by hand: visits it as in Mode::Follow.
  void visit(Runtime& rt, const std::string& url);

  // Every address handed over so far.
  std::vector<std::string> opened() const;
  // The finished visits once there are at least `n` (fewer on time-out).
  std::vector<Visit> wait_for_visits(std::size_t n, std::chrono::milliseconds timeout = kInProcessWait.limit) const;

  struct Record;

 private:
  Mode mode_;
  std::shared_ptr<Record> record_;
};

}  // namespace kestro::test
