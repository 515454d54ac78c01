#pragma once

// The one-shot HTTP server on 127.0.0.1 that receives the portal's callback at the end of a
// browser sign-in: a request whose target carries "state" (the value this server made) and
// "token" (the launcher JWT). It accepts at most 10 connections and serves them side by side;
// each gets a few seconds to deliver its request line (a line feed within the first 8 KiB, else
// it is refused), and the server ends at its deadline at the latest. CORS preflights are
// answered; a request with a wrong state is answered with the failure page and the server keeps
// listening; a right state delivers the token (or, without one, ends the sign-in).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/task.hpp"
#include "core/util/expected.hpp"

namespace kestro::session {

inline constexpr std::string_view kAuthCallbackLogTarget = "kestro_launcher_lib::services::auth_callback_server";
inline constexpr unsigned kCallbackMaxConnections = 10;
inline constexpr std::size_t kCallbackMaxRequestBytes = 8192;
// How long one connection may take to deliver its request line before it is closed.
inline constexpr std::chrono::seconds kCallbackReadTimeout{5};

// A running callback server. It is stopped when this handle is destroyed, so a sign-in that ends
// for any reason leaves no listener behind.
class CallbackServer {
 public:
  CallbackServer(CallbackServer&&) noexcept;
  CallbackServer& operator=(CallbackServer&&) noexcept;
  ~CallbackServer();

  std::uint16_t port() const noexcept;
  // The random state (a UUID v4 text) that the callback must carry.
  const std::string& state() const noexcept;
  // The token of a valid callback, or none once the server has ended without one (deadline,
  // connection limit, missing token, accept or read failure, stop). Awaited once.
  Task<std::optional<std::string>> wait_for_token();
  // Ends the server now; nothing more is accepted. Safe to call more than once.
  void stop();
  // What ends the server from any thread, for as long as anyone holds it.
  std::function<void()> stopper() const;

  struct Impl;

 private:
  friend Expected<CallbackServer, std::string> start_auth_callback_server(Runtime&, std::chrono::steady_clock::duration,
                                                                          std::chrono::steady_clock::duration);
  explicit CallbackServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Binds 127.0.0.1 on a free port, makes the state and starts the server on the runtime. Errors:
// "Failed to bind callback server: {}", "Failed to get local addr: {}".
Expected<CallbackServer, std::string> start_auth_callback_server(
    Runtime& rt, std::chrono::steady_clock::duration deadline,
    std::chrono::steady_clock::duration read_timeout = kCallbackReadTimeout);

// The two pages the server answers with.
std::string_view auth_success_page();
std::string_view auth_failure_page();

// The query of a request target (between its first "?" and the next "?" or the end) as key and
// value pairs, taken literally (no percent-decoding); a later key replaces an earlier one.
std::optional<std::string> query_value(std::string_view target, std::string_view key);

}  // namespace kestro::session
