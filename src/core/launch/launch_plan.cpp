/*
 * Builds what is needed to start one game instance and to answer it over RPC. The launch command
 * is assembled from the game, the account and the identifiers of this launch; its environment
 * additions are later merged over the launcher's own, and its arguments pass through a filter
 * before they are logged. The RPC session record is built from the same game and account. The
 * listener port and session id given to the command must be those the session is registered under,
 * or the game calls with values the launcher does not know.
 */
#include "core/launch/launch_plan.hpp"

#include <fmt/format.h>

#include "core/accounts/account.hpp"
#include "core/catalog/game.hpp"
#include "core/launch/executable.hpp"
#include "core/launch/flash_identity.hpp"
#include "core/util/env.hpp"
#include "platform/child_env.hpp"

namespace kestro::launch {

bool has_text(const std::optional<std::string>& text) noexcept { return text && !util::trim_unicode(*text).empty(); }

const catalog::ServerEntry* selected_server(const catalog::Game& game) {
  if (!game.servers) return nullptr;
  // Only an unset name falls back to "main"; a set name that matches no server is not replaced by
  // it.
  const std::string_view name =
      game.settings.selected_server ? std::string_view(*game.settings.selected_server) : "main";
  return game.servers->find(name);
}

void append_server_args(std::vector<std::string>& arguments, const catalog::Game& game) {
  if (const auto* server = selected_server(game)) {
    arguments.push_back(fmt::format("--host={}", server->host));
    arguments.push_back(fmt::format("--serverPort={}", server->port));
  }
}

Expected<LaunchPlan, LaunchError> build_launch_command(const catalog::Game& game, const accounts::Account& account,
                                                       std::uint16_t listener_port, const std::string& session_id,
                                                       std::uint32_t instance_number, const std::string& instance_id) {
  // Resolved first, so a game without a usable program fails before the flash identity is loaded.
  auto executable = resolve_game_executable(game);
  if (!executable) return unexpected(LaunchError(ExecutableResolution{executable.error()}));
  const std::string identity = load_flash_identity();
  const std::string flash_key = build_flash_key(identity);
  const bool config_url = has_text(game.config_url);

  LaunchPlan plan;
  plan.executable_path = executable->string();
  plan.working_directory = game.settings.install_path;
  plan.instance_id = instance_id;

  // The long argument list needs a sign-in URL, no config URL and an id other than 1. Game 3 with
  // only a sign-in URL gets it; with a config URL as well it gets the DODE_ variables below
  // instead. A config URL of white space counts as none.
  const bool short_mode = game.game_id == 1 || !game.auth_url || config_url;
  if (!short_mode) {
    plan.arguments = {
        fmt::format("--port={}", listener_port),         fmt::format("--gameName={}", game.uid), "--gameRelease=main",
        fmt::format("--instanceId={}", instance_number), fmt::format("--hash={}", session_id),   "--canLogin=true"};
  }
  // Outside the condition above: the flash key and the server arguments follow in both modes.
  plan.arguments.push_back(fmt::format("--flashKey={}", flash_key));
  append_server_args(plan.arguments, game);

  auto& env = plan.environment;
  env.insert_or_assign("KESTRO_LAUNCHER", "1");
  env.insert_or_assign("KESTRO_LAUNCHER_VERSION", KESTRO_APP_VERSION);
  // The instance's text id, while --instanceId and DODE_INSTANCE_ID carry its number.
  env.insert_or_assign("KESTRO_INSTANCE_ID", instance_id);
  env.insert_or_assign("KESTRO_THRIFT_PORT", fmt::to_string(listener_port));
  env.insert_or_assign("KESTRO_RPC_SESSION", session_id);
  env.insert_or_assign("KESTRO_GAME_UID", game.uid);
  env.insert_or_assign("KESTRO_GAME_ID", fmt::to_string(game.game_id));
  env.insert_or_assign("KESTRO_ACCOUNT_ID", account.id);
  env.insert_or_assign("KESTRO_USERNAME", account.username);
  env.insert_or_assign("KESTRO_FLASH_KEY", flash_key);
  if (const auto* server = selected_server(game)) {
    env.insert_or_assign("KESTRO_GAME_HOST", server->host);
    env.insert_or_assign("KESTRO_GAME_PORT", fmt::to_string(server->port));
  }
  // A config URL always means the short argument list, so port, game, release, instance number and
  // session reach the game through these variables. Games of id 1 get neither these nor the long
  // list.
  if (game.game_id != 1 && config_url) {
    env.insert_or_assign("DODE_CAN_AUTH", "true");
    env.insert_or_assign("DODE_GAME", game.uid);
    env.insert_or_assign("DODE_HASH", session_id);
    env.insert_or_assign("DODE_INSTANCE_ID", fmt::to_string(instance_number));
    env.insert_or_assign("DODE_LOGS_PATH", "output.log");
    env.insert_or_assign("DODE_PORT", fmt::to_string(listener_port));
    env.insert_or_assign("DODE_RELEASE", "main");
    // config_url is true only when the optional holds a value, so it can be dereferenced here. The
    // URL is passed without its surrounding white space.
    env.insert_or_assign("DODE_CONFIG_URL", std::string(util::trim_unicode(*game.config_url)));
    env.insert_or_assign("DODE_CONNECTION_PORT", "5555");
    env.insert_or_assign("DODE_LOG_FILE", "output_log.log");
    env.insert_or_assign("DODE_AUTO_CONNECT_TYPE", "1");
    env.insert_or_assign("DODE_FLASH_KEY", flash_key);
  }
  return plan;
}

std::vector<std::string> process_environment(const LaunchPlan& plan) {
  std::vector<std::string> out;
  for (std::string& entry : platform::child_environment()) {
    // "LANG=en" gives "LANG"; an entry without '=' is its own name, since substr accepts npos as
    // the length. The view points into the entry, so it must not be used once the entry is moved.
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    // Left out here because the plan's value is appended below; keeping both would give the
    // process two entries of one name.
    if (!plan.environment.contains(name)) out.push_back(std::move(entry));
  }
  for (const auto& [name, value] : plan.environment) {
    // A plan never names a secret of the launcher; this keeps it so should one ever be added.
    if (platform::is_secret_env_var(name)) continue;
    out.push_back(name + "=" + value);
  }
  return out;
}

std::vector<std::string> logged_arguments(const std::vector<std::string>& arguments) {
  std::vector<std::string> out;
  out.reserve(arguments.size());
  for (const std::string& arg : arguments) {
    // Matched by prefix with the '=' included, and the whole value is replaced. An argument that
    // carries a new secret needs its own branch here, as anything else is copied unchanged.
    if (arg.starts_with("--hash=")) {
      out.emplace_back("--hash=<redacted>");
    } else if (arg.starts_with("--flashKey=")) {
      out.emplace_back("--flashKey=<redacted>");
    } else {
      out.push_back(arg);
    }
  }
  return out;
}

RpcSession make_rpc_session(const catalog::Game& game, const accounts::Account& account,
                            const std::optional<std::string>& launcher_jwt, const std::string& instance_id,
                            std::uint32_t instance_number) {
  RpcSession s;
  s.instance_id = instance_id;
  s.account_id = account.id;
  s.username = account.username;
  // The account's own token wins; the launcher's token is used only when that one is empty, and
  // with neither the field is an empty string.
  s.game_token = !account.token.empty() ? account.token : launcher_jwt.value_or(std::string());
  s.game_uid = game.uid;
  s.language = game.settings.language;
  s.game_account_id = account.game_account_id;
  s.auth_url = game.auth_url;
  s.launcher_jwt = launcher_jwt;
  // Without a matching server the field keeps the default of RpcSession.
  if (const auto* server = selected_server(game)) s.server_port = server->port;
  s.instance_number = instance_number;
  s.game_id = game.game_id;
  s.auto_connect_type = game.settings.auto_connect_type;
  s.update_available = game.status == catalog::GameStatus::UpdateAvailable;
  return s;
}

}  // namespace kestro::launch
