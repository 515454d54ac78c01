/*
 * Keeps the sign-in in one record behind an asynchronous mutex, stores its launcher JWT on disk
 * and obtains access tokens from it. Sign-out and a new sign-in raise the record's generation, and
 * ensure_access_token compares that number before it keeps an answer that was requested earlier.
 * Where both asynchronous mutexes are needed, token_turn is taken before mu; keep that order, or
 * two callers can block each other. The plain mutexes guard the replaceable parts and the list of
 * waiting sign-ins, and are held only for short steps without a co_await.
 */
#include "core/session/auth_session.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/json/json.hpp"
#include "core/log/log.hpp"
#include "core/persist/atomic_file.hpp"
#include "core/persist/store_file.hpp"
#include "core/runtime/async_mutex.hpp"
#include "core/runtime/runtime.hpp"
#include "core/session/device_identity.hpp"
#include "core/settings/app_dirs.hpp"
#include "platform/process_spawn.hpp"

namespace kestro::session {

namespace {

constexpr std::string_view kAuthSessionTarget = kAuthSessionLogTarget;

class DesktopOpener final : public UrlOpener {
 public:
  explicit DesktopOpener(std::chrono::milliseconds patience) : patience_(patience) {}

  Task<Expected<void, std::string>> open(Runtime& rt, const std::string& url) override {
    std::vector<std::string> args{url};
    auto ended = co_await platform::spawn_and_watch(rt, "xdg-open", std::move(args), patience_);
    if (!ended) co_return unexpected(ended.error().text());
    // An empty result means the opener was still running when the patience ran out, which counts
    // as success, as does status 0. Status 3 gives "xdg-open ended with status 3".
    if (*ended && **ended != 0) co_return unexpected(fmt::format("xdg-open ended with status {}", **ended));
    co_return Expected<void, std::string>{};
  }

 private:
  std::chrono::milliseconds patience_;
};

}  // namespace

std::shared_ptr<UrlOpener> desktop_url_opener(std::chrono::milliseconds patience) {
  return std::make_shared<DesktopOpener>(patience);
}

// Held through a shared_ptr so that a ticket's forget function can keep it alive after the session
// object itself is gone.
struct AuthSession::Shared {
  runtime::AsyncMutex mu;
  SessionRecord record;  // guarded by mu

  // One token request at a time: a caller that waited its turn first looks at what the request
  // before it brought.
  runtime::AsyncMutex token_turn;
  // Atomic because ensure_access_token reads it before it holds token_turn. A request whose answer
  // is dropped is not counted.
  std::atomic<std::uint64_t> token_rounds{0};  // finished requests; changed with token_turn held
  // The outcome of the last counted request, with the session and game it was made for, so that a
  // failure is passed on only to callers it applies to.
  struct Round {
    std::uint64_t generation = 0;
    std::string game_uid;
    bool failed = false;
  };
  Round last_round;  // guarded by token_turn

  // Sign-ins waiting for their callback.
  std::mutex sign_ins_mu;
  std::map<std::uint64_t, std::shared_ptr<SignInTicket::Entry>> sign_ins;
  // Ids are handed out in rising order, so a ticket that forgets its own entry cannot remove a
  // later one.
  std::uint64_t next_sign_in = 1;

  // Guards the three parts below, which the setters may replace while other code reads them.
  mutable std::mutex parts_mu;
  MonotonicClock clock;
  std::shared_ptr<UrlOpener> opener = desktop_url_opener();
  std::chrono::steady_clock::duration deadline = kSignInDeadline;
};

struct AuthSession::Locked::Guard {
  runtime::AsyncMutex::Guard guard;
};

// The record pointer is a plain one, so a Locked must not outlive the session it came from.
AuthSession::Locked::Locked(std::unique_ptr<Guard> guard, SessionRecord* record) noexcept
    : guard_(std::move(guard)), record_(record) {}
// The moves and the destructor are defined here because unique_ptr needs the complete Guard type
// to delete it, and the header only declares that type.
AuthSession::Locked::Locked(Locked&&) noexcept = default;
AuthSession::Locked& AuthSession::Locked::operator=(Locked&&) noexcept = default;
AuthSession::Locked::~Locked() = default;

AuthSession::AuthSession(ApiClient api) : shared_(std::make_shared<Shared>()), api_(std::move(api)) {}

Task<AuthSession::Locked> AuthSession::lock() const {
  auto shared = shared_;
  // The pointer to the record is handed out only after the mutex has been acquired; the guard
  // travels with it and releases the mutex when the Locked is destroyed.
  auto guard = std::make_unique<Locked::Guard>(Locked::Guard{co_await shared->mu.lock()});
  co_return Locked(std::move(guard), &shared->record);
}

Task<std::optional<std::string>> AuthSession::launcher_jwt() const {
  auto locked = co_await lock();
  co_return session_jwt(*locked);
}

Task<std::optional<std::string>> AuthSession::web_account_id() const {
  auto locked = co_await lock();
  co_return locked->web_account_id;
}

Task<AuthStatus> AuthSession::status() const {
  auto locked = co_await lock();
  co_return AuthStatus{session_jwt(*locked).has_value(), locked->email, locked->web_account_id};
}

std::chrono::steady_clock::time_point AuthSession::now() const {
  MonotonicClock clock;
  {
    std::lock_guard lock(shared_->parts_mu);
    clock = shared_->clock;
  }
  // The function was copied out and is called after parts_mu is released, so a clock that itself
  // uses these settings cannot deadlock. An empty function stands for the steady clock.
  return clock ? clock() : std::chrono::steady_clock::now();
}

void AuthSession::set_clock(MonotonicClock clock) {
  std::lock_guard lock(shared_->parts_mu);
  shared_->clock = std::move(clock);
}

std::shared_ptr<UrlOpener> AuthSession::url_opener() const {
  std::lock_guard lock(shared_->parts_mu);
  // The caller gets its own reference, so an opener replaced in the middle of a sign-in lives
  // until that use ends.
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

// Shared by the ticket and the map of waiting sign-ins. `stop` is set before the entry is
// published and not changed afterwards; `cancelled` is atomic because it may be set and read on
// different threads.
struct SignInTicket::Entry {
  std::function<void()> stop;
  std::atomic<bool> cancelled{false};
};

SignInTicket::SignInTicket(std::shared_ptr<Entry> entry, std::function<void()> forget)
    : entry_(std::move(entry)), forget_(std::move(forget)) {}

// A moved-from std::function has an unspecified content, so the source is set to null explicitly;
// otherwise both tickets could run the forget function.
SignInTicket::SignInTicket(SignInTicket&& other) noexcept
    : entry_(std::move(other.entry_)), forget_(std::exchange(other.forget_, nullptr)) {}

SignInTicket::~SignInTicket() {
  if (forget_) forget_();
}

// A ticket that was moved from has no entry and reads as not cancelled.
bool SignInTicket::cancelled() const noexcept { return entry_ && entry_->cancelled.load(); }

SignInTicket AuthSession::track_sign_in(std::function<void()> stop) const {
  auto entry = std::make_shared<SignInTicket::Entry>();
  entry->stop = std::move(stop);
  std::uint64_t id = 0;
  {
    std::lock_guard lock(shared_->sign_ins_mu);
    id = shared_->next_sign_in++;
    shared_->sign_ins.emplace(id, entry);
  }
  return SignInTicket(std::move(entry), [shared = shared_, id] {
    std::lock_guard lock(shared->sign_ins_mu);
    // Does nothing when cancel_sign_ins has already taken the entry out of the map.
    shared->sign_ins.erase(id);
  });
}

std::size_t AuthSession::cancel_sign_ins() const {
  std::map<std::uint64_t, std::shared_ptr<SignInTicket::Entry>> waiting;
  {
    std::lock_guard lock(shared_->sign_ins_mu);
    // Takes the whole list in one step and releases the mutex before any stop function runs. A
    // stop can lead to a ticket being destroyed, and its forget function needs the same mutex.
    // With two sign-ins waiting this call returns 2, and a second call right after it returns 0.
    waiting.swap(shared_->sign_ins);
  }
  for (const auto& [id, entry] : waiting) {
    // Set before the stop, so that a sign-in woken by its server ending already sees that it was
    // cancelled.
    entry->cancelled = true;
    entry->stop();
  }
  return waiting.size();
}

std::optional<std::string> session_jwt(const SessionRecord& record) {
  if (!record.launcher_jwt || record.launcher_jwt->empty()) return std::nullopt;
  return record.launcher_jwt;
}

// Replaces the pair and its instant together, so a new access token never sits beside an old
// refresh token or an old age. The generation stays the same because the session does; the caller
// holds the session's lock.
void store_tokens(SessionRecord& record, const LoginResponse& tokens, std::chrono::steady_clock::time_point now) {
  record.access_token = tokens.access_token;
  record.refresh_token = tokens.refresh_token;
  record.token_obtained_at = now;
}

void install_sign_in(SessionRecord& record, std::string launcher_jwt, std::string web_account_id, std::string email,
                     const LoginResponse& tokens, std::chrono::steady_clock::time_point now) {
  // Must change under the same lock as the fields below, or a token request could take the new
  // session for the one it began with. The device id and hardware hash are left as they are.
  ++record.generation;
  record.launcher_jwt = std::move(launcher_jwt);
  record.web_account_id = std::move(web_account_id);
  record.email = std::move(email);
  store_tokens(record, tokens, now);
}

std::optional<std::filesystem::path> auth_session_path() {
  auto dir = settings::config_dir();
  if (!dir) return std::nullopt;
  return *dir / kAuthSessionFileName;
}

namespace {

// The file holds one token.
constexpr std::uint64_t kSessionFileMaxBytes = 1ull << 20;

// What the file holds: a launcher JWT, or none.
Expected<std::optional<std::string>, std::string> read_persisted_session() {
  const auto path = auth_session_path();
  if (!path) return unexpected(std::string("Config directory not found"));
  auto bytes = persist::read_store_text(*path, kSessionFileMaxBytes);
  if (!bytes) return unexpected("Failed to read auth session: " + bytes.error().text());
  // No content is a normal state, reported as a success without a token, so that only real read
  // failures become errors.
  if (!*bytes) return std::optional<std::string>{};
  auto persisted = json::parse<PersistedSession>(**bytes);
  if (!persisted) return unexpected("Failed to parse auth session: " + persisted.error().text());
  // An empty token is no sign-in: nothing would verify it, and games would be handed it.
  if (persisted->launcher_jwt && persisted->launcher_jwt->empty()) return std::optional<std::string>{};
  return std::move(persisted->launcher_jwt);
}

Expected<void, std::string> write_persisted_session(const PersistedSession& persisted) {
  const auto path = auth_session_path();
  if (!path) return unexpected(std::string("Config directory not found"));
  // The folder is made here, and the write below is told not to make it, so that a failure of this
  // step gets its own error text.
  if (auto made = persist::create_folders(path->parent_path(), true); !made) {
    return unexpected("Failed to create config dir: " + made.error().text());
  }
  std::string text;
  // Serializing may throw, while callers expect failures as a returned error; the exception is
  // turned into one here.
  try {
    text = json::to_pretty(persisted);
  } catch (const std::exception& e) {
    return unexpected(std::string("Failed to serialize auth session: ") + e.what());
  }
  // The file holds a credential: never readable by others, never left half-written.
  if (auto written =
          persist::write_store_file(*path, text, kSessionFileMaxBytes, {.create_parent = false, .private_file = true});
      !written) {
    return unexpected("Failed to write auth session: " + written.error().text());
  }
  return {};
}

Expected<void, std::string> remove_persisted_session() {
  const auto path = auth_session_path();
  if (!path) return unexpected(std::string("Config directory not found"));
  // A file that is already gone counts as deleted, so signing out without a stored session, or
  // twice in a row, raises no error.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return unexpected("Failed to delete auth session: " + util::os_error_text(errno));
  }
  return {};
}

}  // namespace

Task<Expected<LoadOutcome, std::string>> load_auth_session(Runtime& rt, const AuthSession& session) {
  // The file is read through rt.blocking and before the lock is taken, so slow storage does not
  // hold up other users of the record.
  auto stored = co_await rt.blocking(&read_persisted_session);
  Expected<LoadOutcome, std::string> outcome = LoadOutcome::NoStoredSession;
  if (!stored) {
    outcome = unexpected(std::move(stored.error()));
  } else if (*stored) {
    auto locked = co_await session.lock();
    // Sets the JWT alone and leaves the generation unchanged, so a token request already under way
    // would not notice the change. This is why loading belongs at the start.
    locked->launcher_jwt = std::move(**stored);
    outcome = LoadOutcome::Restored;
  }
  if (!outcome) {
    KLOG_WARN(kAuthSessionTarget, "Failed to load auth session: {}", outcome.error());
  } else if (*outcome == LoadOutcome::Restored) {
    KLOG_INFO(kAuthSessionTarget, "Auth session restored from disk");
  } else {
    KLOG_DEBUG(kAuthSessionTarget, "No persisted auth session found");
  }
  co_return outcome;
}

Task<Expected<void, std::string>> save_auth_session(Runtime& rt, const AuthSession& session) {
  if (!auth_session_path()) co_return unexpected(std::string("Config directory not found"));
  // The copy is taken under the lock and written after its release. An empty token comes back as
  // none, so the file then holds null.
  std::optional<std::string> jwt = co_await session.launcher_jwt();
  auto write = [jwt = std::move(jwt)] { return write_persisted_session(PersistedSession{jwt}); };
  co_return co_await rt.blocking(std::move(write));
}

Task<Expected<void, std::string>> delete_auth_session_file(Runtime& rt) {
  co_return co_await rt.blocking(&remove_persisted_session);
}

Task<void> clear_auth_session(Runtime& rt, const AuthSession& session) {
  {
    // The inner scope ends the lock before the file is touched. Raising the generation in the same
    // locked step as the clearing makes a pending token request drop its answer.
    auto locked = co_await session.lock();
    SessionRecord& r = *locked;
    ++r.generation;
    r.launcher_jwt.reset();
    r.access_token.reset();
    r.refresh_token.reset();
    r.web_account_id.reset();
    r.email.reset();
    r.token_obtained_at.reset();
  }
  if (auto deleted = co_await delete_auth_session_file(rt); !deleted) {
    KLOG_WARN(kAuthSessionTarget, "Failed to delete persisted auth session: {}", deleted.error());
  }
}

namespace {

// The stored access token while it is fresh: younger than 720 s on the session's clock (a clock
// that reads earlier than the stored instant counts as no time passed).
std::optional<std::string> fresh_access_token(const SessionRecord& record, std::chrono::steady_clock::time_point now) {
  if (!record.access_token || !record.token_obtained_at) return std::nullopt;
  // With a token stored at 1000 s, a reading of 1719 s gives age 719 and the token is fresh, while
  // 1720 s gives 720 and it is stale. A reading of 990 s would give -10, is raised to 0 and counts
  // as fresh.
  const auto age = std::max(now - *record.token_obtained_at, std::chrono::steady_clock::duration::zero());
  if (age >= kAccessTokenFreshFor) return std::nullopt;
  return record.access_token;
}

// Used only to choose the log line after a success.
enum class TokenSource { Refresh, Exchange };

struct NewTokens {
  LoginResponse pair;
  TokenSource source;
};

// The refresh, then the exchange, with their log lines; none when neither gave a pair.
Task<std::optional<NewTokens>> request_tokens(const AuthSession& session, const std::string& game_uid,
                                              std::optional<std::string> refresh_token,
                                              std::optional<std::string> launcher_jwt) {
  // The credentials came in as copies, so the caller need not hold the session's lock during these
  // network calls.
  if (refresh_token) {
    auto refreshed = co_await session.api().refresh_access_token(game_uid, std::move(*refresh_token));
    if (refreshed) co_return NewTokens{std::move(*refreshed), TokenSource::Refresh};
    KLOG_WARN(kAuthSessionTarget, "Refresh token failed: {}, trying launcher JWT exchange",
              refreshed.error().display());
  }
  // Without a launcher JWT there is nothing left to try, whether the refresh failed or was not
  // possible.
  if (!launcher_jwt) co_return std::nullopt;
  auto exchanged = co_await session.api().exchange_launcher_jwt(std::move(*launcher_jwt));
  if (!exchanged) {
    KLOG_ERROR(kAuthSessionTarget, "Launcher JWT exchange also failed: {}", exchanged.error().display());
    co_return std::nullopt;
  }
  co_return NewTokens{std::move(*exchanged), TokenSource::Exchange};
}

}  // namespace

Task<std::optional<std::string>> ensure_access_token(const AuthSession& session, std::string game_uid) {
  auto& shared = *session.shared_;
  // Each pass works for one generation. It starts over when the session changes under it and ends
  // with a token or with none.
  for (;;) {
    std::uint64_t generation = 0;
    std::uint64_t rounds_seen = 0;
    {
      auto locked = co_await session.lock();
      if (auto token = fresh_access_token(*locked, session.now())) co_return token;
      generation = locked->generation;
      // Read under the same lock as the generation, so any request counted after this point is
      // known to have finished while this caller waited.
      rounds_seen = shared.token_rounds.load();
    }
    KLOG_INFO(kAuthSessionTarget, "Access token stale or missing, attempting refresh");

    // Held to the end of the pass, across the network calls, which is what keeps requests one at a
    // time. Leaving the pass by continue or co_return releases it.
    auto turn = co_await shared.token_turn.lock();
    std::optional<std::string> refresh_token;
    std::optional<std::string> launcher_jwt;
    {
      auto locked = co_await session.lock();
      // Signed out or in anew while this caller waited: start again on the session as it is.
      if (locked->generation != generation) continue;
      // The request before this caller's turn has just answered for it.
      if (auto token = fresh_access_token(*locked, session.now())) co_return token;
      const auto& last = shared.last_round;
      // Suppose callers A and B both noted 4 rounds. A's request fails and makes it 5; B then sees
      // 5 instead of 4 with a failure for the same session and game, and returns none without
      // asking again. A caller that arrives later notes 5, still finds 5, and makes its own
      // attempt.
      if (shared.token_rounds.load() != rounds_seen && last.failed && last.generation == generation &&
          last.game_uid == game_uid) {
        co_return std::nullopt;
      }
      // Copied under the lock that just confirmed the generation, so the request uses the
      // credentials of that very session.
      refresh_token = locked->refresh_token;
      launcher_jwt = session_jwt(*locked);
    }

    // The record is not locked here, so a sign-out can go through while the request runs; the
    // generation is therefore checked again afterwards.
    auto tokens = co_await request_tokens(session, game_uid, std::move(refresh_token), std::move(launcher_jwt));
    {
      auto locked = co_await session.lock();
      if (locked->generation != generation) {
        // Begun for a session that has since been signed out or replaced: its answer must not
        // put that session's tokens back.
        KLOG_INFO(kAuthSessionTarget, "Access token request outlived its session; its answer is dropped");
        continue;
      }
      // A failure leaves the record untouched, so its refresh token and launcher JWT remain for a
      // later attempt.
      if (tokens) store_tokens(*locked, tokens->pair, session.now());
      // Recorded while token_turn is still held, so the next caller in line finds this outcome
      // when its turn comes.
      shared.last_round = {generation, game_uid, !tokens};
      shared.token_rounds.fetch_add(1);
    }
    if (!tokens) co_return std::nullopt;
    KLOG_INFO(kAuthSessionTarget, "{}",
              tokens->source == TokenSource::Refresh ? "Access token refreshed via refresh_token"
                                                     : "Access token refreshed via launcher JWT exchange");
    // store_tokens took the pair by const reference and copied it, so moving the token out here
    // does not affect the record.
    co_return std::move(tokens->pair.access_token);
  }
}

// Works on the caller's locked record across its awaits, so the lock and the reference must last
// until it ends. Each field is filled only when absent, and signing out keeps both, so later calls
// find them present and skip the work.
Task<Expected<void, AuthError>> ensure_device_identity(Runtime& rt, SessionRecord& record) {
  if (!record.device_id) {
    auto id = co_await get_or_create_device_id(rt);
    if (!id) co_return unexpected(AuthError::server_error(std::move(id.error())));
    record.device_id = std::move(*id);
  }
  // Runs through rt.blocking and, unlike the device id, has no error branch.
  if (!record.hwid_hash) record.hwid_hash = co_await rt.blocking(&compute_hwid_hash);
  co_return Expected<void, AuthError>{};
}

}  // namespace kestro::session
