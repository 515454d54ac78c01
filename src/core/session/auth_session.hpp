#pragma once

// The launcher session: the user's sign-in with the network's backend. Its anchor is the
// launcher JWT that the browser sign-in delivers; it is stored in "auth_session.json" in the
// configuration folder (written atomically, mode 0600) and loaded at the next start. From it the
// backend hands out a short-lived access token and a refresh token, which live in memory only.
//
// Using the session from another service:
//
//   // A usable access token for a game's backend calls (cached for 720 s, else refreshed, else
//   // exchanged for a new pair); none means there is no usable sign-in.
//   std::optional<std::string> token = co_await ensure_access_token(session, game_uid);
//
//   // Reading or changing fields: hold the session's lock only for the copy or the change,
//   // never across a network call or a file access.
//   std::optional<std::string> web_account = co_await session.web_account_id();
//   {
//     auto locked = co_await session.lock();
//     locked->email = ...;
//   }
//
// Parts that tests replace (see the setters): the monotonic clock of the tokens' age, the
// browser opener and the sign-in deadline.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/codec.hpp"
#include "core/runtime/task.hpp"
#include "core/session/api_client.hpp"
#include "core/session/auth_error.hpp"
#include "core/util/expected.hpp"

namespace kestro::session {

inline constexpr std::string_view kAuthSessionLogTarget = "kestro_launcher_lib::services::auth_session";
inline constexpr std::string_view kAuthSessionFileName = "auth_session.json";
// How long an access token counts as fresh after it was stored.
inline constexpr std::chrono::seconds kAccessTokenFreshFor{720};
// How long a browser sign-in waits for the portal's callback.
inline constexpr std::chrono::seconds kSignInDeadline{300};

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// The session's fields. A present text may be empty: presence alone counts.
struct SessionRecord {
  std::optional<std::string> launcher_jwt;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;  // present exactly when access_token is
  std::optional<std::chrono::steady_clock::time_point> token_obtained_at;
  std::optional<std::string> web_account_id;
  std::optional<std::string> email;
  std::optional<std::string> device_id;  // kept when the session is cleared
  std::optional<std::string> hwid_hash;  // kept when the session is cleared
  // Moves on whenever the session is replaced (a sign-out, a new sign-in). A token request
  // keeps its answer only when the session is still the one it began with.
  std::uint64_t generation = 0;
};

// The content of "auth_session.json": only the launcher JWT is stored.
struct PersistedSession {
  std::optional<std::string> launcher_jwt;
};
constexpr auto json_record(const PersistedSession*) {
  using R = PersistedSession;
  return json::record<R>("PersistedSession", json::field("launcher_jwt", &R::launcher_jwt).write_null());
}

// The answer of get_auth_status.
struct AuthStatus {
  bool is_authenticated = false;
  std::optional<std::string> email;
  std::optional<std::string> web_account_id;
};
constexpr auto json_record(const AuthStatus*) {
  using R = AuthStatus;
  return json::record<R>("AuthStatus", json::field("isAuthenticated", &R::is_authenticated),
                         json::field("email", &R::email), json::field("webAccountId", &R::web_account_id))
      .write_nulls();
}

// Hands a sign-in address to the user's web browser.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Whether the address reached a browser; the error says why not (the opener could not be
  // started, or it reported that it failed).
  virtual Task<Expected<void, std::string>> open(Runtime& rt, const std::string& url) = 0;
};

// How long the desktop's opener is given to say that it failed; one still running by then is
// taken to have handed the address to a browser (some run the browser itself until it closes).
inline constexpr std::chrono::seconds kOpenerPatience{5};

// The desktop's opener: xdg-open with the address as its one argument, never through a shell; it
// failed when it ends with a status other than 0 within `patience`.
std::shared_ptr<UrlOpener> desktop_url_opener(std::chrono::milliseconds patience = kOpenerPatience);

// A sign-in waiting for its callback, as AuthSession keeps track of it while it waits.
class SignInTicket {
 public:
  struct Entry;
  explicit SignInTicket(std::shared_ptr<Entry> entry, std::function<void()> forget);
  SignInTicket(const SignInTicket&) = delete;
  SignInTicket& operator=(const SignInTicket&) = delete;
  SignInTicket(SignInTicket&& other) noexcept;
  SignInTicket& operator=(SignInTicket&&) = delete;
  // No longer tracked.
  ~SignInTicket();
  // Whether cancel_sign_ins ended it.
  bool cancelled() const noexcept;

 private:
  std::shared_ptr<Entry> entry_;
  std::function<void()> forget_;
};

class AuthSession {
 public:
  static constexpr std::string_view kStateName = "AuthSession";

  // Every field absent. `api` shares its base-URL stores with the managed ApiClient it was
  // copied from, so base URLs configured later are seen here too.
  explicit AuthSession(ApiClient api);

  // The backend client every session call goes through.
  const ApiClient& api() const noexcept { return api_; }

  // The record under the session's asynchronous mutex, held while this lives.
  class Locked {
   public:
    Locked(Locked&&) noexcept;
    Locked& operator=(Locked&&) noexcept;
    ~Locked();
    SessionRecord& operator*() const noexcept { return *record_; }
    SessionRecord* operator->() const noexcept { return record_; }

   private:
    friend class AuthSession;
    struct Guard;
    Locked(std::unique_ptr<Guard> guard, SessionRecord* record) noexcept;
    std::unique_ptr<Guard> guard_;
    SessionRecord* record_;
  };
  Task<Locked> lock() const;

  // Copies taken under the lock. An empty launcher JWT is no session: it reads as none.
  Task<std::optional<std::string>> launcher_jwt() const;
  Task<std::optional<std::string>> web_account_id() const;
  Task<AuthStatus> status() const;

  // The instant that token ages are measured on (the monotonic clock unless replaced).
  std::chrono::steady_clock::time_point now() const;
  void set_clock(MonotonicClock clock);
  // The browser opener of the sign-in (the desktop's unless replaced).
  std::shared_ptr<UrlOpener> url_opener() const;
  void set_url_opener(std::shared_ptr<UrlOpener> opener);
  // How long a sign-in waits for its callback (300 s unless replaced).
  std::chrono::steady_clock::duration sign_in_deadline() const;
  void set_sign_in_deadline(std::chrono::steady_clock::duration deadline);

  // Tracks a sign-in while its ticket lives; `stop` ends its callback server.
  SignInTicket track_sign_in(std::function<void()> stop) const;
  // Ends every sign-in waiting for its callback (each then fails as cancelled); how many.
  std::size_t cancel_sign_ins() const;

 private:
  friend Task<std::optional<std::string>> ensure_access_token(const AuthSession& session, std::string game_uid);
  struct Shared;
  std::shared_ptr<Shared> shared_;
  ApiClient api_;
};

// The record's launcher JWT when it holds a session (present and not empty).
std::optional<std::string> session_jwt(const SessionRecord& record);

// Stores a new token pair with the current instant as its age.
void store_tokens(SessionRecord& record, const LoginResponse& tokens, std::chrono::steady_clock::time_point now);

// Puts a new sign-in in place of whatever the record held: its launcher JWT, web account and
// token pair. Token requests begun before it drop their answers when they end.
void install_sign_in(SessionRecord& record, std::string launcher_jwt, std::string web_account_id, std::string email,
                     const LoginResponse& tokens, std::chrono::steady_clock::time_point now);

// The configuration folder joined with "auth_session.json"; none when the folder is unknown.
std::optional<std::filesystem::path> auth_session_path();

enum class LoadOutcome { Restored, NoStoredSession };

// Reads "auth_session.json" into the session's launcher_jwt (nothing is verified; an empty one
// is no stored session) and logs the outcome: INFO "Auth session restored from disk", DEBUG "No persisted auth session
// found" or WARN "Failed to load auth session: {}". The errors are "Config directory not found", "Failed to read auth
// session: {}" and "Failed to parse auth session: {}". Run once at start.
Task<Expected<LoadOutcome, std::string>> load_auth_session(Runtime& rt, const AuthSession& session);

// Writes the session's launcher_jwt (null when absent) to "auth_session.json": atomically, mode
// 0600, created folders 0700. Errors: "Config directory not found", "Failed to create config
// dir: {}", "Failed to serialize auth session: {}", "Failed to write auth session: {}".
Task<Expected<void, std::string>> save_auth_session(Runtime& rt, const AuthSession& session);

// Removes "auth_session.json" when it exists. Errors: "Config directory not found", "Failed to
// delete auth session: {}".
Task<Expected<void, std::string>> delete_auth_session_file(Runtime& rt);

// Signs out: every field but the device identity is cleared and the file is deleted (a failure
// there is logged at WARN); token requests still under way drop their answers. Never fails.
Task<void> clear_auth_session(Runtime& rt, const AuthSession& session);

// A usable access token for the game's backend calls, or none. A token stored less than 720 s
// ago is returned as it is; otherwise the refresh token is tried on the game's base URL, then
// the launcher JWT is exchanged on the default base URL. Every failure is logged, never thrown.
// Callers that find the token stale at the same time share one request and its outcome; an
// answer that comes back after a sign-out or a new sign-in is dropped (the new session's token,
// if any, is answered instead).
Task<std::optional<std::string>> ensure_access_token(const AuthSession& session, std::string game_uid);

// Fills in the device id and the hardware hash where the record lacks them. The caller holds the
// session's lock. A device-id failure is a ServerError with its text and changes nothing.
Task<Expected<void, AuthError>> ensure_device_identity(Runtime& rt, SessionRecord& record);

}  // namespace kestro::session
