/*
 * Answers a launcher's sign-in and game account requests from memory. The sign-in page redirects
 * with the current launcher token, exchange turns that into an access and refresh pair, and the
 * account routes ask for the access token. The same logic serves the plain paths and those under
 * /games/; each game has its own account list, while the tokens, the web account and the shared
 * accounts are common to them. Request handlers and test calls meet on mu_, which some helpers
 * expect to be held already.
 */
#include "support/fake_backend.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "core/webview/assets.hpp"

namespace kestro::test {

namespace {

Reply unauthorized() { return Reply::text(401, "invalid or expired token"); }

// The value of `key` in a query, as sent.
std::optional<std::string> query_param(std::string_view query, std::string_view key) {
  // The last match wins, so "a=1&a=2" gives "2" for a. A piece without "=" is skipped, and "a="
  // gives an empty string, not nullopt.
  std::optional<std::string> value;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (const std::size_t eq = piece.find('='); eq != std::string_view::npos && piece.substr(0, eq) == key) {
      value = std::string(piece.substr(eq + 1));
    }
    // Without this stop, npos + 1 would wrap to 0, nothing would be removed and the loop would not
    // end.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return value;
}

}  // namespace

FakeBackend::FakeBackend(LoopbackServer::Tls tls) : server_(tls) {
  // No lock is needed yet: the routes that read the tokens are registered after this.
  issue_token_pair();
  // Makes a handler of a member function. It holds this, so the object must stay in place while
  // the server can call it.
  auto bind = [this](Reply (FakeBackend::*fn)(const RecordedRequest&)) {
    return [this, fn](const RecordedRequest& r) { return (this->*fn)(r); };
  };
  server_.route("POST", "/api/v1/launcher/verify", bind(&FakeBackend::verify));
  server_.route("POST", "/api/v1/launcher/exchange", bind(&FakeBackend::exchange));
  server_.route("POST", "/api/v1/launcher/renew", bind(&FakeBackend::renew));
  server_.route("POST", "/api/v1/auth/refresh", bind(&FakeBackend::refresh));
  server_.route("GET", "/api/v1/game-accounts", bind(&FakeBackend::list));
  server_.route("GET", "/api/v1/game-accounts/shared", bind(&FakeBackend::list_shared));
  server_.route("POST", "/api/v1/game-accounts", bind(&FakeBackend::create));
  server_.route("DELETE", "/api/v1/game-accounts/*", bind(&FakeBackend::remove));
  server_.route("GET", "/launcher-auth", bind(&FakeBackend::sign_in_page));
  server_.route("*", "/games/*", bind(&FakeBackend::game_route));
}

std::string FakeBackend::game_auth_url(const std::string& game_uid) {
  {
    std::lock_guard lock(mu_);
    // Makes the game known to game_route even without accounts; a list that is already there stays
    // as it is.
    game_accounts_.try_emplace(game_uid);
  }
  return server_.origin() + "/games/" + game_uid + "/api/launcher-auth?client=launcher";
}

void FakeBackend::add_game_account(const std::string& game_uid, nlohmann::json account) {
  std::lock_guard lock(mu_);
  game_accounts_[game_uid].push_back(std::move(account));
}

Reply FakeBackend::game_route(const RecordedRequest& r) {
  // For "/games/ember/api/v1/game-accounts" the uid is "ember" and rest is
  // "/api/v1/game-accounts". A path with no slash after the uid gets 404.
  const std::string_view path = std::string_view(r.path).substr(std::string_view("/games/").size());
  const std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) return Reply::with_status(404);
  const std::string uid(path.substr(0, slash));
  const std::string_view rest = path.substr(slash);
  {
    // Held only for this check, because the handlers called next take mu_ themselves.
    std::lock_guard lock(mu_);
    if (!game_accounts_.count(uid)) return Reply::with_status(404);
  }
  const std::string game_prefix = "/games/" + uid;
  if (rest == "/launcher-auth" && r.method == "GET") return sign_in_page(r);
  if (rest == "/api/v1/launcher/verify" && r.method == "POST") return verify(r);
  if (rest == "/api/v1/launcher/exchange" && r.method == "POST") return exchange(r);
  if (rest == "/api/v1/launcher/renew" && r.method == "POST") return renew(r);
  if (rest == "/api/v1/auth/refresh" && r.method == "POST") return refresh(r);
  if (rest == "/api/v1/game-accounts/shared" && r.method == "GET") return list_shared(r);
  // From here on the helpers work on the list by reference and expect mu_ to be held, so the lock
  // lasts until the reply is made.
  std::lock_guard lock(mu_);
  auto& accounts = game_accounts_[uid];
  if (rest == "/api/v1/game-accounts" && r.method == "GET") return list_of(r, accounts);
  if (rest == "/api/v1/game-accounts" && r.method == "POST") return create_in(r, accounts);
  if (rest.starts_with("/api/v1/game-accounts/") && r.method == "DELETE") {
    // The id is cut from the whole request path, so the prefix must include the game's part.
    return remove_from(r, game_prefix + "/api/v1/game-accounts/", accounts);
  }
  return Reply::with_status(404);
}

std::string FakeBackend::api_base() const { return server_.origin() + "/api"; }
std::string FakeBackend::auth_url() const { return server_.origin() + "/api/launcher-auth?client=launcher"; }

void FakeBackend::set_web_account(std::string id, std::string email, int status) {
  std::lock_guard lock(mu_);
  web_account_id_ = std::move(id);
  email_ = std::move(email);
  web_status_ = status;
}

std::string FakeBackend::launcher_jwt() const {
  std::lock_guard lock(mu_);
  return launcher_jwt_;
}

void FakeBackend::set_launcher_jwt(std::string jwt) {
  std::lock_guard lock(mu_);
  launcher_jwt_ = std::move(jwt);
}

std::string FakeBackend::access_token() const {
  std::lock_guard lock(mu_);
  return access_token_;
}

std::string FakeBackend::refresh_token() const {
  std::lock_guard lock(mu_);
  return refresh_token_;
}

void FakeBackend::add_game_account(nlohmann::json account) {
  std::lock_guard lock(mu_);
  accounts_.push_back(std::move(account));
}

void FakeBackend::add_shared_game_account(nlohmann::json account) {
  std::lock_guard lock(mu_);
  shared_.push_back(std::move(account));
}

std::vector<nlohmann::json> FakeBackend::game_accounts() const {
  std::lock_guard lock(mu_);
  return accounts_;
}

std::vector<nlohmann::json> FakeBackend::game_accounts(const std::string& game_uid) const {
  std::lock_guard lock(mu_);
  // Uses find rather than operator[], so that asking about an unknown game does not make it known.
  const auto it = game_accounts_.find(game_uid);
  return it == game_accounts_.end() ? std::vector<nlohmann::json>{} : it->second;
}

// create_in reads "username" and remove_from reads "id" in the stored accounts, so an account that
// a test builds by other means needs both keys too.
nlohmann::json FakeBackend::owned_account(const std::string& id, const std::string& username) {
  return {{"id", id},
          {"username", username},
          {"nickname", nullptr},
          {"status", 1},
          {"created_at", "2024-01-01T00:00:00Z"},
          {"updated_at", "2024-01-01T00:00:00Z"},
          {"last_character_name", nullptr},
          {"last_character_level", nullptr},
          {"last_character_avatar_url", nullptr}};
}

nlohmann::json FakeBackend::shared_account(const std::string& share_id, const std::string& username) {
  return {{"share_id", share_id},
          {"game_account_id", "shared-" + share_id},
          {"owner_web_account_id", "web-account-2"},
          {"username", username},
          {"nickname", nullptr},
          {"status", 1},
          {"permission", "play"},
          {"expires_at", nullptr},
          {"created_at", "2024-01-01T00:00:00Z"},
          {"updated_at", "2024-01-01T00:00:00Z"}};
}

// Caller holds mu_.
bool FakeBackend::bearer_is(const RecordedRequest& r, const std::string& token) const {
  return r.header("authorization") == "Bearer " + token;
}

// Caller holds mu_.
void FakeBackend::issue_token_pair() {
  // One counter numbers token pairs, launcher tokens and created accounts alike: after pair 4 a
  // renewal gives launcher-jwt-5, and the next pair is 6. Only the current pair is kept, so the
  // one before it is refused from then on.
  ++serial_;
  access_token_ = "access-token-" + std::to_string(serial_);
  refresh_token_ = "refresh-token-" + std::to_string(serial_);
}

Reply FakeBackend::verify(const RecordedRequest& r) {
  std::lock_guard lock(mu_);
  if (!bearer_is(r, launcher_jwt_)) return unauthorized();
  return Reply::json(
      200, nlohmann::json{{"web_account_id", web_account_id_}, {"email", email_}, {"status", web_status_}}.dump());
}

Reply FakeBackend::exchange(const RecordedRequest& r) {
  std::lock_guard lock(mu_);
  if (!bearer_is(r, launcher_jwt_)) return unauthorized();
  // The launcher token stays valid and can be exchanged again; each exchange ends the pair before
  // it.
  issue_token_pair();
  return Reply::json(200, nlohmann::json{{"access_token", access_token_}, {"refresh_token", refresh_token_}}.dump());
}

Reply FakeBackend::renew(const RecordedRequest& r) {
  std::lock_guard lock(mu_);
  if (!bearer_is(r, launcher_jwt_)) return unauthorized();
  ++serial_;
  // Replaces the launcher token at once, while the access and refresh tokens keep working.
  launcher_jwt_ = "launcher-jwt-" + std::to_string(serial_);
  return Reply::json(200, nlohmann::json{{"launcher_jwt", launcher_jwt_}}.dump());
}

Reply FakeBackend::refresh(const RecordedRequest& r) {
  // Parses without exceptions: a broken body gives a discarded value, which is not an object and
  // so ends in 401 like a wrong token.
  const auto body = nlohmann::json::parse(r.body, nullptr, false);
  std::lock_guard lock(mu_);
  // The token in the body is the only proof asked for. Success replaces it, so each refresh token
  // works once.
  if (!body.is_object() || !body.contains("refresh_token") || body["refresh_token"] != refresh_token_) {
    return unauthorized();
  }
  issue_token_pair();
  return Reply::json(200, nlohmann::json{{"access_token", access_token_}, {"refresh_token", refresh_token_}}.dump());
}

Reply FakeBackend::list(const RecordedRequest& r) {
  std::lock_guard lock(mu_);
  return list_of(r, accounts_);
}

// Caller holds mu_.
Reply FakeBackend::list_of(const RecordedRequest& r, const std::vector<nlohmann::json>& accounts) {
  if (!bearer_is(r, access_token_)) return unauthorized();
  return Reply::json(200, nlohmann::json{{"game_accounts", accounts}}.dump());
}

Reply FakeBackend::list_shared(const RecordedRequest& r) {
  std::lock_guard lock(mu_);
  if (!bearer_is(r, access_token_)) return unauthorized();
  return Reply::json(200, nlohmann::json{{"shared_game_accounts", shared_}}.dump());
}

Reply FakeBackend::create(const RecordedRequest& r) {
  std::lock_guard lock(mu_);
  return create_in(r, accounts_);
}

// Caller holds mu_.
Reply FakeBackend::create_in(const RecordedRequest& r, std::vector<nlohmann::json>& accounts) {
  const auto body = nlohmann::json::parse(r.body, nullptr, false);
  // The token is checked before the body is judged, so a bad body sent with a bad token gives 401,
  // not 400.
  if (!bearer_is(r, access_token_)) return unauthorized();
  // The order matters: the string is read only once its type is known, as get would throw on a
  // number.
  if (!body.is_object() || !body.contains("username") || !body["username"].is_string() ||
      body["username"].get<std::string>().empty()) {
    return Reply::text(400, "username is required");
  }
  const auto username = body["username"].get<std::string>();
  // An exact comparison within this one list, so two games may each have an account of the same
  // name.
  if (std::any_of(accounts.begin(), accounts.end(), [&](const auto& a) { return a["username"] == username; })) {
    return Reply::text(400, "username already taken");
  }
  ++serial_;
  auto account = owned_account("game-account-" + std::to_string(serial_), username);
  accounts.push_back(account);
  return Reply::json(201, account.dump());
}

Reply FakeBackend::remove(const RecordedRequest& r) {
  std::lock_guard lock(mu_);
  return remove_from(r, "/api/v1/game-accounts/", accounts_);
}

// Caller holds mu_.
Reply FakeBackend::remove_from(const RecordedRequest& r, std::string_view prefix,
                               std::vector<nlohmann::json>& accounts) {
  // Ids may arrive percent-encoded, so "a%20b" looks for "a b". The path must start with prefix,
  // which the callers' routes see to.
  const std::string id = webview::percent_decode(std::string_view(r.path).substr(prefix.size()));
  if (!bearer_is(r, access_token_)) return unauthorized();
  const auto it = std::find_if(accounts.begin(), accounts.end(), [&](const auto& a) { return a["id"] == id; });
  if (it == accounts.end()) return Reply::text(404, "game account not found");
  accounts.erase(it);
  return Reply::with_status(204);
}

Reply FakeBackend::sign_in_page(const RecordedRequest& r) {
  const auto port = query_param(r.query, "port");
  const auto state = query_param(r.query, "state");
  // Only presence is checked here; an empty value passes.
  if (!port || !state || !query_param(r.query, "device_id") || !query_param(r.query, "hwid_hash")) {
    return Reply::text(400, "port, device_id, hwid_hash and state are required");
  }
  std::lock_guard lock(mu_);
  // The port and state go into the address as they were sent, still encoded, so the state comes
  // back just as the caller wrote it.
  return Reply::with_status(302).with_header(
      "Location", "http://127.0.0.1:" + *port + "/callback?state=" + *state + "&token=" + launcher_jwt_);
}

}  // namespace kestro::test
