/*
 * Turns command-line arguments into one launch plan printed as a line of JSON. Options and the two
 * positional arguments are collected first; then each positional is resolved to JSON text, read
 * into a game and an account, and passed with the options to launch::build_launch_command. A stage
 * that fails returns at once, so apart from the --help text nothing reaches the output stream
 * before a plan exists. Status 2 covers bad arguments and input, status 1 a plan that could not be
 * built.
 */
#include "tools/launch_plan_tool.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/accounts/account.hpp"
#include "core/catalog/game.hpp"
#include "core/json/json.hpp"
#include "core/launch/launch_plan.hpp"

namespace kestro::tools {

namespace {

constexpr const char* kLaunchPlanUsage =
    "usage: kestro-launch-plan [options] GAME ACCOUNT\n"
    "Prints, as one line of JSON, the launch plan (program, arguments, working directory, instance\n"
    "id, environment additions) the launcher builds for GAME and ACCOUNT, without starting\n"
    "anything. The user's flash identity file is read, or created, as for a launch.\n"
    "GAME is a game record as get_games answers it, or that whole list with --uid; ACCOUNT an\n"
    "account record as get_accounts answers it. Each is JSON text, or @FILE to read it from FILE.\n"
    "The exit status is 0 with a plan, 1 when the plan fails (its reason on standard error), 2\n"
    "for a usage error.\n"
    "\n"
    "options:\n"
    "  --uid UID               pick the game with this uid from a list\n"
    "  --port N                the RPC listener port (default 0)\n"
    "  --session ID            the RPC session id (default: a new one)\n"
    "  --instance-number N     the instance number (default 1)\n"
    "  --instance-id ID        the instance id (default: a new one)\n"
    "  --process-env           print the whole environment the game would start with instead of\n"
    "                          the additions (as \"NAME=value\" strings)\n"
    "  --help                  print this text\n";

// Answers a number only when the whole text is one that fits N. from_chars stops at the first
// character it cannot use, so the end check turns away "80x"; for uint16_t, "65536" fails as out
// of range, and "-1" or "+1" is not accepted as a number.
template <class N>
std::optional<N> parse_number(std::string_view text) {
  N value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// JSON text cannot start with @, so that sign is free to mark a file name. The file is opened in
// binary mode to hand its bytes to the parser unchanged.
std::optional<std::string> argument_text(const std::string& arg, std::ostream& err) {
  if (!arg.starts_with("@")) return arg;
  std::ifstream in(arg.substr(1), std::ios::binary);
  if (!in) {
    err << "kestro-launch-plan: cannot read " << arg.substr(1) << "\n";
    return std::nullopt;
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int run_launch_plan_tool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::optional<std::string> uid;
  std::uint16_t port = 0;
  std::string session_id = launch::new_rpc_session_id();
  std::uint32_t instance_number = 1;
  std::string instance_id = launch::new_instance_id();
  bool whole_env = false;
  std::vector<std::string> positional;

  const auto usage = [&](const std::string& problem) {
    err << "kestro-launch-plan: " << problem << "\n" << kLaunchPlanUsage;
    return 2;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An option that needs a value but stands last matches none of the branches that consume one
    // and ends in the unknown-option branch, which is why that message names both cases.
    const bool has_value = i + 1 < args.size();
    if (a == "--help") {
      out << kLaunchPlanUsage;
      return 0;
    } else if (a == "--process-env") {
      whole_env = true;
    } else if (a == "--uid" && has_value) {
      uid = args[++i];
    } else if (a == "--port" && has_value) {
      const auto n = parse_number<std::uint16_t>(args[++i]);
      if (!n) return usage("--port takes a number from 0 to 65535");
      port = *n;
    } else if (a == "--session" && has_value) {
      session_id = args[++i];
    } else if (a == "--instance-number" && has_value) {
      const auto n = parse_number<std::uint32_t>(args[++i]);
      if (!n) return usage("--instance-number takes a number from 0 to 4294967295");
      instance_number = *n;
    } else if (a == "--instance-id" && has_value) {
      instance_id = args[++i];
    } else if (a.starts_with("--")) {
      return usage("unknown option or missing value: " + a);
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 2) return usage("GAME and ACCOUNT are needed");

  const auto game_text = argument_text(positional[0], err);
  const auto account_text = argument_text(positional[1], err);
  // Both arguments were resolved before this test, so two unreadable files are both reported. The
  // reason is already on err, and the usage text is left out.
  if (!game_text || !account_text) return 2;

  catalog::Game game;
  // nlohmann::json::parse throws on malformed text; the catch below turns that, like any other
  // std::exception from reading the record, into a usage error.
  try {
    const auto value = nlohmann::json::parse(*game_text);
    if (value.is_array()) {
      if (!uid) return usage("GAME is a list: name the game with --uid");
      auto games = json::read_value<std::vector<catalog::Game>>(value);
      const auto it = std::find_if(games.begin(), games.end(), [&](const catalog::Game& g) { return g.uid == *uid; });
      if (it == games.end()) return usage("no game with uid " + *uid);
      // The list is local and ends with this block, so the match can be moved out of it.
      game = std::move(*it);
    } else {
      game = json::read_value<catalog::Game>(value);
    }
  } catch (const std::exception& e) {
    return usage(std::string("GAME is not a game record: ") + e.what());
  }
  auto account = json::parse<accounts::Account>(*account_text);
  if (!account) return usage(std::string("ACCOUNT is not an account record: ") + account.error().what());

  auto plan = launch::build_launch_command(game, *account, port, session_id, instance_number, instance_id);
  if (!plan) {
    err << "kestro-launch-plan: " << launch::diagnostic_form(plan.error()) << "\n";
    return 1;
  }
  if (whole_env) {
    out << json::to_compact(launch::process_environment(*plan)) << "\n";
  } else {
    out << json::to_compact(*plan) << "\n";
  }
  return 0;
}

}  // namespace kestro::tools
