#pragma once

// The network's backend API on a loopback server, with every route the launcher calls, under
// "<origin>/api" (the base that a sign-in URL "<origin>/api/launcher-auth?..." implies):
//
//   POST   /api/v1/launcher/verify      Bearer <launcher JWT>  -> web_account_id, email, status
//   POST   /api/v1/launcher/exchange    Bearer <launcher JWT>  -> access_token, refresh_token
//   POST   /api/v1/launcher/renew       Bearer <launcher JWT>  -> launcher_jwt (the old one dies)
//   POST   /api/v1/auth/refresh         {"refresh_token"}      -> a new token pair
//   GET    /api/v1/game-accounts        Bearer <access token>  -> {"game_accounts": [...]}
//   GET    /api/v1/game-accounts/shared Bearer <access token>  -> {"shared_game_accounts": [...]}
//   POST   /api/v1/game-accounts        Bearer, {"username"}   -> the new account
//   DELETE /api/v1/game-accounts/<id>   Bearer                 -> 204
//
// and the portal's sign-in page at "<origin>/launcher-auth?port=..&device_id=..&hwid_hash=..&state=..",
// which signs the user in at once and sends the browser back to the launcher's callback:
// 302 to "http://127.0.0.1:<port>/callback?state=<state>&token=<launcher JWT>".
//
// Each game may have a backend of its own on the same server: the same routes below
// "<origin>/games/<uid>" (its sign-in URL is game_auth_url(uid)), sharing the session's tokens but
// holding the game's own account list.
//
// A wrong or missing token gets 401 with a plain-text body. Tests replace any answer with
// `server().route(...)` (a later route wins) and read what was sent from `server().requests()`.

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/loopback_server.hpp"

namespace kestro::test {

class FakeBackend {
 public:
  explicit FakeBackend(LoopbackServer::Tls tls = LoopbackServer::Tls::Off);
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  LoopbackServer& server() noexcept { return server_; }
  // "<origin>/api".
  std::string api_base() const;
  // A game's sign-in URL on this backend: "<origin>/api/launcher-auth?client=launcher".
  std::string auth_url() const;

  // The signed-in web account that verify reports.
  void set_web_account(std::string id, std::string email, int status);

  // Tokens currently accepted.
  std::string launcher_jwt() const;
  void set_launcher_jwt(std::string jwt);
  std::string access_token() const;
  std::string refresh_token() const;

  // The sign-in URL of a game with an account list of its own, below "<origin>/games/<uid>".
  std::string game_auth_url(const std::string& game_uid);

  // Game accounts in the backend's snake_case form; each owned account needs an "id".
  void add_game_account(nlohmann::json account);
  // One for the game of game_auth_url(game_uid).
  void add_game_account(const std::string& game_uid, nlohmann::json account);
  void add_shared_game_account(nlohmann::json account);
  std::vector<nlohmann::json> game_accounts() const;
  // Those of the game of game_auth_url(game_uid).
  std::vector<nlohmann::json> game_accounts(const std::string& game_uid) const;

  // A well-formed owned account / shared account with these names.
  static nlohmann::json owned_account(const std::string& id, const std::string& username);
  static nlohmann::json shared_account(const std::string& share_id, const std::string& username);

 private:
  Reply verify(const RecordedRequest& r);
  Reply exchange(const RecordedRequest& r);
  Reply renew(const RecordedRequest& r);
  Reply refresh(const RecordedRequest& r);
  Reply list(const RecordedRequest& r);
  Reply list_shared(const RecordedRequest& r);
  Reply create(const RecordedRequest& r);
  Reply remove(const RecordedRequest& r);
  // The routes below "/games/<uid>", answered as the ones at the root with the game's accounts.
  Reply game_route(const RecordedRequest& r);
  Reply list_of(const RecordedRequest& r, const std::vector<nlohmann::json>& accounts);
  Reply create_in(const RecordedRequest& r, std::vector<nlohmann::json>& accounts);
  Reply remove_from(const RecordedRequest& r, std::string_view prefix, std::vector<nlohmann::json>& accounts);
  Reply sign_in_page(const RecordedRequest& r);
  bool bearer_is(const RecordedRequest& r, const std::string& token) const;
  void issue_token_pair();

  LoopbackServer server_;
  mutable std::mutex mu_;
  std::string web_account_id_ = "web-account-1";
  std::string email_ = "player@kestro.example";
  int web_status_ = 1;
  std::string launcher_jwt_ = "launcher-jwt-1";
  std::string access_token_;
  std::string refresh_token_;
  int serial_ = 0;
  std::vector<nlohmann::json> accounts_;
  std::vector<nlohmann::json> shared_;
  std::map<std::string, std::vector<nlohmann::json>> game_accounts_;  // by game uid
};

}  // namespace kestro::test
