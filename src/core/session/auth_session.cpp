#include "core/session/auth_session.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "core/json/json.hpp"
#include "core/json/utf8.hpp"
#include "core/log/log.hpp"
#include "core/persist/atomic_file.hpp"
#include "core/runtime/async_mutex.hpp"
#include "core/runtime/runtime.hpp"
#include "core/session/device_identity.hpp"
#include "core/settings/app_dirs.hpp"
#include "platform/process_spawn.hpp"

namespace kestro::session {

namespace {

constexpr std::string_view kTarget = kAuthSessionLogTarget;

class DesktopOpener final : public UrlOpener {
 public:
  Expected<void, std::string> open(Runtime& rt, const std::string& url) override {
    auto started = platform::spawn_detached(rt, "xdg-open", {url});
    if (!started) return unexpected(started.error().text());
    return {};
  }
};

}  // namespace

std::shared_ptr<UrlOpener> desktop_url_opener() { return std::make_shared<DesktopOpener>(); }

struct AuthSession::Shared {
  AsyncMutex mu;
  SessionRecord record;  // guarded by mu

  mutable std::mutex parts_mu;
  MonotonicClock clock;
  std::shared_ptr<UrlOpener> opener = desktop_url_opener();
  std::chrono::steady_clock::duration deadline = kSignInDeadline;
};

struct AuthSession::Locked::Guard {
  AsyncMutex::Guard guard;
};

AuthSession::Locked::Locked(std::unique_ptr<Guard> guard, SessionRecord* record) noexcept
    : guard_(std::move(guard)), record_(record) {}
AuthSession::Locked::Locked(Locked&&) noexcept = default;
AuthSession::Locked& AuthSession::Locked::operator=(Locked&&) noexcept = default;
AuthSession::Locked::~Locked() = default;

AuthSession::AuthSession(ApiClient api) : shared_(std::make_shared<Shared>()), api_(std::move(api)) {}

Task<AuthSession::Locked> AuthSession::lock() const {
  auto shared = shared_;
  auto guard = std::make_unique<Locked::Guard>(Locked::Guard{co_await shared->mu.lock()});
  co_return Locked(std::move(guard), &shared->record);
}

Task<std::optional<std::string>> AuthSession::launcher_jwt() const {
  auto locked = co_await lock();
  co_return locked->launcher_jwt;
}

Task<std::optional<std::string>> AuthSession::web_account_id() const {
  auto locked = co_await lock();
  co_return locked->web_account_id;
}

Task<AuthStatus> AuthSession::status() const {
  auto locked = co_await lock();
  co_return AuthStatus{locked->launcher_jwt.has_value(), locked->email, locked->web_account_id};
}

std::chrono::steady_clock::time_point AuthSession::now() const {
  MonotonicClock clock;
  {
    std::lock_guard lock(shared_->parts_mu);
    clock = shared_->clock;
  }
  return clock ? clock() : std::chrono::steady_clock::now();
}

void AuthSession::set_clock(MonotonicClock clock) {
  std::lock_guard lock(shared_->parts_mu);
  shared_->clock = std::move(clock);
}

std::shared_ptr<UrlOpener> AuthSession::url_opener() const {
  std::lock_guard lock(shared_->parts_mu);
  return shared_->opener;
}

void AuthSession::set_url_opener(std::shared_ptr<UrlOpener> opener) {
  std::lock_guard lock(shared_->parts_mu);
  shared_->opener = std::move(opener);
}

std::chrono::steady_clock::duration AuthSession::sign_in_deadline() const {
  std::lock_guard lock(shared_->parts_mu);
  return shared_->deadline;
}

void AuthSession::set_sign_in_deadline(std::chrono::steady_clock::duration deadline) {
  std::lock_guard lock(shared_->parts_mu);
  shared_->deadline = deadline;
}

void store_tokens(SessionRecord& record, const LoginResponse& tokens, std::chrono::steady_clock::time_point now) {
  record.access_token = tokens.access_token;
  record.refresh_token = tokens.refresh_token;
  record.token_obtained_at = now;
}

std::optional<std::filesystem::path> auth_session_path() {
  auto dir = config_dir();
  if (!dir) return std::nullopt;
  return *dir / kAuthSessionFileName;
}

namespace {

// What the file holds: a launcher JWT, or none.
Expected<std::optional<std::string>, std::string> read_persisted_session() {
  const auto path = auth_session_path();
  if (!path) return unexpected(std::string("Config directory not found"));
  auto bytes = read_file_if_exists(*path);
  if (!bytes) return unexpected("Failed to read auth session: " + bytes.error().text());
  if (!*bytes) return std::optional<std::string>{};
  if (!json::is_valid_utf8(**bytes)) return unexpected(std::string("Failed to read auth session: stream did not contain valid UTF-8"));
  auto persisted = json::parse<PersistedSession>(**bytes);
  if (!persisted) return unexpected("Failed to parse auth session: " + persisted.error().text());
  return std::move(persisted->launcher_jwt);
}

Expected<void, std::string> write_persisted_session(const PersistedSession& persisted) {
  const auto path = auth_session_path();
  if (!path) return unexpected(std::string("Config directory not found"));
  if (auto made = create_folders(path->parent_path(), true); !made) {
    return unexpected("Failed to create config dir: " + made.error().text());
  }
  std::string text;
  try {
    text = json::to_pretty(persisted);
  } catch (const std::exception& e) {
    return unexpected(std::string("Failed to serialize auth session: ") + e.what());
  }
  // The file holds a credential: never readable by others, never left half-written.
  if (auto written = write_file_atomic(*path, text, {.create_parent = false, .private_file = true}); !written) {
    return unexpected("Failed to write auth session: " + written.error().text());
  }
  return {};
}

Expected<void, std::string> remove_persisted_session() {
  const auto path = auth_session_path();
  if (!path) return unexpected(std::string("Config directory not found"));
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return unexpected("Failed to delete auth session: " + os_error_text(errno));
  }
  return {};
}

}  // namespace

Task<Expected<LoadOutcome, std::string>> load_auth_session(Runtime& rt, const AuthSession& session) {
  auto stored = co_await rt.blocking(&read_persisted_session);
  Expected<LoadOutcome, std::string> outcome = LoadOutcome::NoStoredSession;
  if (!stored) {
    outcome = unexpected(std::move(stored.error()));
  } else if (*stored) {
    auto locked = co_await session.lock();
    locked->launcher_jwt = std::move(**stored);
    outcome = LoadOutcome::Restored;
  }
  if (!outcome) {
    KLOG_WARN(kTarget, "Failed to load auth session: {}", outcome.error());
  } else if (*outcome == LoadOutcome::Restored) {
    KLOG_INFO(kTarget, "Auth session restored from disk");
  } else {
    KLOG_DEBUG(kTarget, "No persisted auth session found");
  }
  co_return outcome;
}

Task<Expected<void, std::string>> save_auth_session(Runtime& rt, const AuthSession& session) {
  if (!auth_session_path()) co_return unexpected(std::string("Config directory not found"));
  std::optional<std::string> jwt = co_await session.launcher_jwt();
  auto write = [jwt = std::move(jwt)] { return write_persisted_session(PersistedSession{jwt}); };
  co_return co_await rt.blocking(std::move(write));
}

Task<Expected<void, std::string>> delete_auth_session_file(Runtime& rt) {
  co_return co_await rt.blocking(&remove_persisted_session);
}

Task<void> clear_auth_session(Runtime& rt, const AuthSession& session) {
  {
    auto locked = co_await session.lock();
    SessionRecord& r = *locked;
    r.launcher_jwt.reset();
    r.access_token.reset();
    r.refresh_token.reset();
    r.web_account_id.reset();
    r.email.reset();
    r.token_obtained_at.reset();
  }
  if (auto deleted = co_await delete_auth_session_file(rt); !deleted) {
    KLOG_WARN(kTarget, "Failed to delete persisted auth session: {}", deleted.error());
  }
}

Task<std::optional<std::string>> ensure_access_token(const AuthSession& session, std::string game_uid) {
  std::optional<std::string> refresh_token;
  {
    auto locked = co_await session.lock();
    if (locked->access_token && locked->token_obtained_at) {
      // A clock that reads earlier than the stored instant counts as no time passed.
      const auto age = std::max(session.now() - *locked->token_obtained_at, std::chrono::steady_clock::duration::zero());
      if (age < kAccessTokenFreshFor) co_return locked->access_token;
    }
  }
  KLOG_INFO(kTarget, "Access token stale or missing, attempting refresh");

  {
    auto locked = co_await session.lock();
    refresh_token = locked->refresh_token;
  }
  if (refresh_token) {
    auto refreshed = co_await session.api().refresh_access_token(game_uid, std::move(*refresh_token));
    if (refreshed) {
      auto locked = co_await session.lock();
      store_tokens(*locked, *refreshed, session.now());
      KLOG_INFO(kTarget, "Access token refreshed via refresh_token");
      co_return std::move(refreshed->access_token);
    }
    KLOG_WARN(kTarget, "Refresh token failed: {}, trying launcher JWT exchange", refreshed.error().display());
  }

  auto launcher_jwt = co_await session.launcher_jwt();
  if (!launcher_jwt) co_return std::nullopt;
  auto exchanged = co_await session.api().exchange_launcher_jwt(std::move(*launcher_jwt));
  if (!exchanged) {
    KLOG_ERROR(kTarget, "Launcher JWT exchange also failed: {}", exchanged.error().display());
    co_return std::nullopt;
  }
  {
    auto locked = co_await session.lock();
    store_tokens(*locked, *exchanged, session.now());
  }
  KLOG_INFO(kTarget, "Access token refreshed via launcher JWT exchange");
  co_return std::move(exchanged->access_token);
}

Task<Expected<void, AuthError>> ensure_device_identity(Runtime& rt, SessionRecord& record) {
  if (!record.device_id) {
    auto id = co_await get_or_create_device_id(rt);
    if (!id) co_return unexpected(AuthError::server_error(std::move(id.error())));
    record.device_id = std::move(*id);
  }
  if (!record.hwid_hash) record.hwid_hash = co_await rt.blocking(&compute_hwid_hash);
  co_return Expected<void, AuthError>{};
}

}  // namespace kestro::session
