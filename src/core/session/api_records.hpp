/*
 * Plain structs for request bodies and answers, each followed by a json_record overload that tells
 * the codec which JSON key belongs to which member. The pointer parameter is unnamed and unread:
 * its type alone picks the overload, so a description needs no object. The keys are string
 * literals kept apart from the members, so renaming a member leaves the JSON alone, while editing
 * a literal changes what is exchanged with the backend. A new member needs its own json::field as
 * well, because declaring it in the struct does not put it in the description.
 */
#pragma once

// The records the backend API sends and receives (snake_case keys, as the backend speaks them).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/codec.hpp"

namespace kestro::session {

struct RefreshTokenRequest {
  std::string refresh_token;
};
constexpr auto json_record(const RefreshTokenRequest*) {
  using R = RefreshTokenRequest;
  return json::record<R>("RefreshTokenRequest", json::field("refresh_token", &R::refresh_token));
}

struct CreateGameAccountRequest {
  std::string username;
};
constexpr auto json_record(const CreateGameAccountRequest*) {
  using R = CreateGameAccountRequest;
  return json::record<R>("CreateGameAccountRequest", json::field("username", &R::username));
}

// The answer type of both exchange_launcher_jwt and refresh_access_token, so a refresh yields a
// refresh token along with the access token, not an access token alone.
struct LoginResponse {
  std::string access_token;
  std::string refresh_token;
};
constexpr auto json_record(const LoginResponse*) {
  using R = LoginResponse;
  return json::record<R>("LoginResponse", json::field("access_token", &R::access_token),
                         json::field("refresh_token", &R::refresh_token));
}

struct VerifyLauncherJwtResponse {
  std::string web_account_id;
  std::string email;
  // Initialised because a plain integer member would otherwise be indeterminate in a
  // default-initialised record. The type holds -32768 to 32767.
  std::int16_t status = 0;
};
constexpr auto json_record(const VerifyLauncherJwtResponse*) {
  using R = VerifyLauncherJwtResponse;
  return json::record<R>("VerifyLauncherJwtResponse", json::field("web_account_id", &R::web_account_id),
                         json::field("email", &R::email), json::field("status", &R::status));
}

struct RenewLauncherJwtResponse {
  std::string launcher_jwt;
};
constexpr auto json_record(const RenewLauncherJwtResponse*) {
  using R = RenewLauncherJwtResponse;
  return json::record<R>("RenewLauncherJwtResponse", json::field("launcher_jwt", &R::launcher_jwt));
}

// A game account owned by the signed-in web account.
struct GameAccountResponse {
  // This record serves twice: as the element of GameAccountsListResponse and as the whole answer
  // of create_remote_game_account. A change to its members touches both calls.
  std::string id;
  std::string username;
  // The members from here down are optional, which keeps "no value" apart from an empty string or
  // a zero: a status of 0 is a filled optional, an absent status an empty one. Check before
  // dereferencing.
  std::optional<std::string> nickname;
  std::optional<std::int16_t> status;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> last_character_name;
  std::optional<std::uint32_t> last_character_level;
  std::optional<std::string> last_character_avatar_url;
};
constexpr auto json_record(const GameAccountResponse*) {
  using R = GameAccountResponse;
  return json::record<R>("GameAccountResponse", json::field("id", &R::id), json::field("username", &R::username),
                         json::field("nickname", &R::nickname), json::field("status", &R::status),
                         json::field("created_at", &R::created_at), json::field("updated_at", &R::updated_at),
                         json::field("last_character_name", &R::last_character_name),
                         json::field("last_character_level", &R::last_character_level),
                         json::field("last_character_avatar_url", &R::last_character_avatar_url));
}

// A game account that another web account shares with the signed-in one.
struct SharedGameAccountResponse {
  std::string share_id;
  std::string game_account_id;
  std::string owner_web_account_id;
  std::string username;
  std::optional<std::string> nickname;
  // A plain number here but optional in GameAccountResponse, as are created_at and updated_at.
  // Code that maps both records to one type must therefore decide what an empty optional from the
  // other record becomes, since 0 is a possible status in this one.
  std::int16_t status = 0;
  std::string permission;
  std::optional<std::string> expires_at;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> last_character_name;
  std::optional<std::uint32_t> last_character_level;
  std::optional<std::string> last_character_avatar_url;
};
constexpr auto json_record(const SharedGameAccountResponse*) {
  using R = SharedGameAccountResponse;
  return json::record<R>("SharedGameAccountResponse", json::field("share_id", &R::share_id),
                         json::field("game_account_id", &R::game_account_id),
                         json::field("owner_web_account_id", &R::owner_web_account_id),
                         json::field("username", &R::username), json::field("nickname", &R::nickname),
                         json::field("status", &R::status), json::field("permission", &R::permission),
                         json::field("expires_at", &R::expires_at), json::field("created_at", &R::created_at),
                         json::field("updated_at", &R::updated_at),
                         json::field("last_character_name", &R::last_character_name),
                         json::field("last_character_level", &R::last_character_level),
                         json::field("last_character_avatar_url", &R::last_character_avatar_url));
}

// The list is wrapped in an object under its own key, as in {"game_accounts": [...]}, so the
// record does not describe a bare array.
struct GameAccountsListResponse {
  std::vector<GameAccountResponse> game_accounts;
};
constexpr auto json_record(const GameAccountsListResponse*) {
  using R = GameAccountsListResponse;
  return json::record<R>("GameAccountsListResponse", json::field("game_accounts", &R::game_accounts));
}

// Wrapped like the list above but under a different key and with a different element type, so one
// list answer cannot be decoded as the other.
struct SharedGameAccountsListResponse {
  std::vector<SharedGameAccountResponse> shared_game_accounts;
};
constexpr auto json_record(const SharedGameAccountsListResponse*) {
  using R = SharedGameAccountsListResponse;
  return json::record<R>("SharedGameAccountsListResponse",
                         json::field("shared_game_accounts", &R::shared_game_accounts));
}

}  // namespace kestro::session
