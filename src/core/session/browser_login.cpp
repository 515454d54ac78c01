#include "core/session/browser_login.hpp"

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/net/env_rules.hpp"
#include "core/net/url.hpp"
#include "core/runtime/runtime.hpp"
#include "core/session/auth_callback_server.hpp"
#include "core/session/auth_error.hpp"
#include "core/session/device_identity.hpp"

namespace kestro::session {

namespace {

namespace codes = dispatch::codes;

constexpr std::string_view kBrowserLoginTarget = kBrowserLoginLogTarget;

std::unexpected<dispatch::Rejection> rejection_of(const ApiError& error) {
  const AuthError auth = auth_error_from_api_error(error);
  return dispatch::reject(auth.code(), auth.display());
}

}  // namespace

std::string site_root_for_api_base(std::string_view api_base) {
  // api_base_from_auth_url ends exactly at the first "/api" of the path when it finds one.
  if (auto base = api_base_from_auth_url(api_base)) return base->substr(0, base->size() - 4);
  return std::string(api_base);
}

std::string sign_in_address(std::string_view site_root, std::uint16_t port, std::string_view device_id,
                            std::string_view hwid_hash, std::string_view state) {
  return fmt::format("{}/launcher-auth?port={}&device_id={}&hwid_hash={}&state={}", site_root, port,
                     net::percent_encode(device_id), net::percent_encode(hwid_hash), net::percent_encode(state));
}

std::optional<std::string> sign_in_address_refusal(std::string_view address) {
  auto url = net::Url::parse(address);
  if (!url) return "Invalid sign-in address: " + net::redact_url_text(address);
  if (url->scheme() == "https") return std::nullopt;
  if (url->scheme() == "http" && url->is_loopback() && net::env_flag_enabled("KESTRO_LAUNCHER_HTTP_ALLOW_INSECURE")) {
    return std::nullopt;
  }
  return "HTTPS required for " + net::redact_url_for_log(*url);
}

Task<Expected<LoginResult, dispatch::Rejection>> browser_login(Runtime& rt, const AuthSession& session,
                                                               const ApiClient& api, std::string game_uid,
                                                               BrowserUnavailable unavailable) {
  auto server = start_auth_callback_server(rt, session.sign_in_deadline());
  if (!server) co_return dispatch::reject<codes::kAuthServerFailed>(server.error());
  const SignInTicket ticket = session.track_sign_in(server->stopper());

  auto device_id = co_await get_or_create_device_id(rt);
  if (!device_id) co_return dispatch::reject<codes::kDeviceIdFailed>(device_id.error());
  const std::string hwid_hash = co_await rt.blocking(&compute_hwid_hash);

  const auto base = api.api_base_for_game(game_uid);
  if (!base)
    co_return dispatch::reject(codes::kApiNotConfigured,
                               "API not configured for this game. Please wait for the launcher to initialize.");
  const std::string site_root = site_root_for_api_base(*base);
  const std::string address = sign_in_address(site_root, server->port(), *device_id, hwid_hash, server->state());
  // The state is what makes a callback genuine: it stays out of the log even with full URLs on.
  KLOG_INFO(kBrowserLoginTarget, "Opening browser for auth: {}",
            net::redact_url_text(sign_in_address(site_root, server->port(), *device_id, hwid_hash, "REDACTED")));
  if (auto refusal = sign_in_address_refusal(address)) co_return dispatch::reject<codes::kBrowserFailed>(*refusal);
  // Without a browser the user can still open the address by hand: the sign-in waits for them.
  const std::shared_ptr<UrlOpener> opener = session.url_opener();
  auto opened = co_await opener->open(rt, address);
  if (!opened) {
    if (!unavailable) co_return dispatch::reject<codes::kBrowserFailed>(opened.error());
    KLOG_WARN(kBrowserLoginTarget, "Failed to open browser: {}", opened.error());
    if (!ticket.cancelled()) unavailable(address);
  }

  auto token = co_await server->wait_for_token();
  server->stop();
  if (!token) co_return dispatch::reject<codes::kSignInCancelled>();

  std::uint64_t generation = 0;
  {
    auto locked = co_await session.lock();
    if (auto identity = co_await ensure_device_identity(rt, *locked); !identity)
      co_return dispatch::reject(identity.error().code(), identity.error().display());
    generation = locked->generation;
  }
  // Until the backend has vouched for the token it is not the user's sign-in: an unverified
  // token would otherwise be handed to games as their login.
  auto verified = co_await session.api().verify_launcher_jwt(*token);
  if (!verified) co_return rejection_of(verified.error());
  auto exchanged = co_await session.api().exchange_launcher_jwt(*token);
  if (!exchanged) co_return rejection_of(exchanged.error());
  {
    auto locked = co_await session.lock();
    // Signed out (or in by another sign-in), or cancelled after its callback came, while the
    // backend was asked: this one is cancelled.
    if (locked->generation != generation || ticket.cancelled()) co_return dispatch::reject<codes::kSignInCancelled>();
    install_sign_in(*locked, std::move(*token), verified->web_account_id, verified->email, *exchanged, session.now());
  }
  if (auto saved = co_await save_auth_session(rt, session); !saved) {
    KLOG_WARN(kBrowserLoginTarget, "Failed to persist auth session: {}", saved.error());
  }
  co_return LoginResult{true, std::move(verified->email), std::move(verified->web_account_id)};
}

}  // namespace kestro::session
