/*
 * Sets up the servers a launcher talks to and fills them with the demo games. The constructor
 * publishes each game with its pictures, files, releases, index entry, accounts, news and status,
 * and then registers the index route. publish_game leaves the index entries in State, where the
 * index handler reads them under State's mutex. The index is built on each request because its
 * answer changes: the updated game moves to its next version once a file that only its first
 * version has was fetched.
 */
#include "support/demo/demo_network.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <mutex>

#include <nlohmann/json.hpp>

#include "support/demo/demo_pictures.hpp"

namespace kestro::test {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::uint64_t kPacedFileSize = 6u << 20;
constexpr std::uint64_t kPacedBytesPerSecond = 3u << 20;
constexpr std::uint64_t kSlowBytesPerSecond = 1u << 20;  // six seconds for the slow game

// Six accounts a game; the nicknames and characters make them tell apart in the lists.
constexpr const char* kAccountNames[] = {"Aster", "Bramble", "Cinder", "Dusk", "Ember", "Flint"};

std::string hex_colour(std::uint32_t rgb) { return fmt::format("#{:06X}", rgb); }

// The game's program: the stand-in game under the game's own program name.
std::string program_script(const std::filesystem::path& stand_in_game) {
  // Between single quotes a shell reads each character literally except the quote itself, so a
  // quote in the path closes the string, adds an escaped quote and opens it again. The exec
  // replaces the shell with the game, so a signal sent to the started process reaches the game.
  std::string quoted = "'";
  for (const char c : stand_in_game.string()) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  return "#!/bin/sh\n# The demo game: the launcher's stand-in game, which plays until it is stopped.\nexec " + quoted +
         " \"$@\"\n";
}

// The version after the running launcher's own: a newer release for the update feed.
std::string next_launcher_version() {
  // Raises the second number and sets the third to 0: "1.4.2" gives "1.5.0". With no dot at all,
  // dot + 1 wraps to 0, the second search finds nothing either, and the fixed high version is
  // returned.
  const std::string current = KESTRO_APP_VERSION;
  const auto dot = current.find('.');
  const auto second = current.find('.', dot + 1);
  if (dot == std::string::npos || second == std::string::npos) return "99.0.0";
  return fmt::format("{}.{}.0", current.substr(0, dot), std::stoi(current.substr(dot + 1, second - dot - 1)) + 1);
}

}  // namespace

// What publish_game shares with the index handler; mu guards the other members. The handler holds
// its own shared_ptr to it, because state_ is declared after content_ and so is destroyed while
// the content server still exists.
struct DemoNetwork::State {
  std::mutex mu;
  Json games = Json::object();       // the index's entries, by uid
  std::string first_version_marker;  // the object only the updated game's first version has
};

// publish_game works out a game's position from its address in this vector, so it must be handed
// these elements and not copies of them.
const std::vector<DemoGame>& DemoNetwork::games() {
  static const std::vector<DemoGame> list = {
      {"ember", "Ember Tales", 0xE0552B, "Ember Tales.exe"},
      {"tide", "Tide Runner", 0x2B8CE0, "Tide Runner.exe"},
      {"grove", "Grove Keepers", 0x3FAF5A, "Grove Keepers.exe", 1},
      {"dune", "Dune Riders", 0xD9A441, "Dune Riders.exe"},
  };
  return list;
}

DemoNetwork::DemoNetwork(const std::filesystem::path& stand_in_game, DemoFaults faults)
    : state_(std::make_shared<State>()) {
  content_.set_pre_release(Reply::with_status(204));
  content_.server().route("*", "/health", Reply::with_status(200));
  for (const DemoGame& game : games()) publish_game(game, stand_in_game, faults);
  serve_index();

  const TestSigningKey demo_key;
  const std::string package = make_launcher_package("#!/bin/sh\necho 'a demo release: nothing to install'\n");
  update_feed_.offer(
      next_launcher_version(), package, demo_key.sign(package),
      "A demo release, signed by a key made for this run: the launcher does not trust it and never offers it.");

  for (const char* path : {"/usage", "/crash-reports"}) telemetry_.route("POST", path, Reply::with_status(204));
  backend_.set_web_account("demo-web-account", "player@demo.kestro.example", 1);
}

DemoNetwork::~DemoNetwork() = default;

void DemoNetwork::add_accounts(const std::string& game_uid, std::size_t count) {
  // Stepping by 7919 modulo count scatters the name numbers, so the list does not arrive sorted:
  // with 100 accounts they run 0, 19, 38, 57. As 7919 is prime, the numbers are distinct unless
  // count is a multiple of it.
  for (std::size_t i = 0; i < count; ++i) {
    Json account = FakeBackend::owned_account(fmt::format("{}-extra-{}", game_uid, i + 1),
                                              fmt::format("{}_player{:05}", game_uid, (i * 7919) % count));
    if (i % 3 == 0) account["nickname"] = fmt::format("{} {}", kAccountNames[i % std::size(kAccountNames)], i);
    if (i % 2 == 0) {
      account["last_character_name"] = fmt::format("Hero {}", i);
      account["last_character_level"] = 1 + i % 100;
    }
    // The backend takes plain nlohmann::json and this is the ordered kind, another type, so the
    // account crosses over as text.
    backend_.add_game_account(game_uid, nlohmann::json::parse(account.dump()));
  }
}

void DemoNetwork::publish_game(const DemoGame& game, const std::filesystem::path& stand_in_game,
                               const DemoFaults& faults) {
  // The assets bundle: the pictures and the release description, which names the news site.
  const std::string logo = draw_logo_png(game.colour, 256);
  const std::string release_json = Json{
      {"schemaVersion", 1},
      {"displayName", game.name},
      {"news", game.uid + "-site"},
      {"style", {{"primaryColor", hex_colour(game.colour)}}},
      {"type", "demo"}}.dump();
  // The launcher reads the background under this name; the page's image decoder goes by content.
  const std::string bundle =
      content_.add_file(game.uid, make_tar({{"logo.png", logo},
                                            {"icon.png", draw_logo_png(game.colour, 64)},
                                            {"background.jpg", draw_background_png(game.colour, 1280, 720)},
                                            {"release.json", release_json}}));

  ObjectFaults paced_faults{.bytes_per_second = game.uid == kSlowGame ? kSlowBytesPerSecond : kPacedBytesPerSecond};
  // The fault settings and file_hold() share one Hold, so what a test does to it reaches the
  // answers for this file. The hold sits 2 MiB into the 6 MiB file.
  paced_faults.held = file_holds_.emplace(game.uid, std::make_shared<Hold>(false)).first->second;
  paced_faults.held_at = kPacedFileSize / 3;
  if (const auto failing = faults.failing.find(game.uid); failing != faults.failing.end()) {
    // One entry per failing answer: a count of 5 gives five of them, and a negative count is taken
    // as 0.
    paced_faults.statuses.assign(static_cast<std::size_t>(std::max(failing->second, 0)), 500);
  }
  if (faults.stalling.contains(game.uid)) {
    paced_faults.cut_first_after = kPacedFileSize / 3;
    paced_faults.stall_before_cut = std::chrono::minutes(2);
  }
  if (faults.stalling_headers.contains(game.uid)) paced_faults.first_headers_after = std::chrono::minutes(2);
  const std::string paced = content_.add_generated_object(game.uid, kPacedFileSize, paced_faults);
  const auto release = [&](const std::string& version) {
    ReleaseBuilder b(content_, game.uid);
    // Only data/version.txt differs between two versions of a game, which makes it the file that
    // tells them apart in serve_index.
    b.file("base", game.program, program_script(stand_in_game), true)
        .file("base", "stand-in-game.control", game.game_id == 1 ? "retro\nsleep\n" : "rpc\nsleep\n")
        .file("base", "data/version.txt", version + "\n")
        .file("base", "data/readme.txt", game.name + ": a demo game of the Kestro Launcher.\n")
        .pack("base",
              {{"data/maps/harbour.map", game.uid + " harbour\n"}, {"data/maps/ridge.map", game.uid + " ridge\n"}});
    Json manifest = Json::parse(b.manifest_json());
    // The large file is not one of the builder's, so its entry is written into the finished
    // manifest before that is added to the repository.
    manifest["base"]["files"]["data/world.pak"] = {{"hash", paced}, {"size", kPacedFileSize}, {"executable", false}};
    content_.add_manifest(game.uid, "windows", version, manifest.dump());
  };
  const bool updated = game.uid == kUpdatedGame;
  release(updated ? kUpdatedGameFirstVersion : "1.0");
  if (updated) {
    release(kUpdatedGameNextVersion);
    std::lock_guard lock(state_->mu);
    // Must be the hash of exactly what release() wrote to data/version.txt for the first version,
    // here "1.0" and a newline. With any other text the fetch would go unnoticed and the next
    // version would never appear.
    state_->first_version_marker = sha1_hex(std::string(kUpdatedGameFirstVersion) + "\n");
  }

  // The distance from the list's start, 0 for the first game. It gives the order, counted from 1,
  // and the number of players online: 120 + 37 * 1 = 157 for the second game.
  const std::size_t index = static_cast<std::size_t>(&game - games().data());
  // The call to game_auth_url also makes the game known to the backend, which answers 404 for a
  // game it has not heard of.
  Json entry = {{"name", game.name},
                {"order", index + 1},
                {"gameId", game.game_id},
                {"platforms",
                 {{"windows", {{"main", updated ? kUpdatedGameFirstVersion : "1.0"}, {"executable", game.program}}}}},
                {"assets", {{"meta", {{"main", bundle}}}}},
                {"authUrl", backend_.game_auth_url(game.uid)}};
  {
    std::lock_guard lock(state_->mu);
    state_->games[game.uid] = std::move(entry);
  }

  for (std::size_t i = 0; i < std::size(kAccountNames); ++i) {
    const std::string name = kAccountNames[i];
    Json account = FakeBackend::owned_account(fmt::format("{}-{}", game.uid, i + 1), game.uid + "_" + name);
    account["nickname"] = name;
    account["last_character_name"] = name + " of " + game.name.substr(0, game.name.find(' '));
    account["last_character_level"] = 5 + 7 * i;
    backend_.add_game_account(game.uid, nlohmann::json::parse(account.dump()));
  }

  const std::string site = game.uid + "-site";
  nlohmann::json news = nlohmann::json::array();
  const char* headlines[] = {"Season of {} begins", "Patch notes: {} 1.0", "Community spotlight: {}"};
  for (int i = 0; i < 3; ++i) {
    const std::string page = fmt::format("/news/{}/{}", game.uid, i + 1);
    feeds_.server().route("GET", page, Reply::text(200, fmt::format(fmt::runtime(headlines[i]), game.name) + "\n"));
    // The month falls from 3 to 1 as i rises, so the items run from newest to oldest; the pattern
    // has room for single digits only.
    news.push_back({{"id", i + 1},
                    {"title", fmt::format(fmt::runtime(headlines[i]), game.name)},
                    {"summary", "What is new in " + game.name + " this week."},
                    {"url", feeds_.server().url(page)},
                    {"date", fmt::format("2026-0{}-1{}T10:00:00Z", 3 - i, i)}});
  }
  feeds_.set_news(site, Reply::json(200, news.dump()));
  const bool maintenance = game.uid == "dune";
  feeds_.set_status(site, Reply::json(200, nlohmann::json{{"status", maintenance ? "maintenance" : "online"},
                                                          {"online", maintenance ? 0 : 120 + 37 * index},
                                                          {"server_type", "pve"}}
                                               .dump()));
}

void DemoNetwork::serve_index() {
  // The updated game's next version is published once its first version's files were fetched.
  content_.server().route("GET", "/vaziza.json", [this, state = state_](const RecordedRequest&) {
    // Copies are taken under the lock and the version is switched in the copy, so the stored
    // entries keep the first version and each request decides anew.
    std::string marker;
    Json games;
    {
      std::lock_guard lock(state->mu);
      marker = state->first_version_marker;
      games = state->games;
    }
    if (!marker.empty() && content_.object_fetches(kUpdatedGame, marker) > 0) {
      games[kUpdatedGame]["platforms"]["windows"]["main"] = kUpdatedGameNextVersion;
    }
    return Reply::json(200, Json{{"version", 1}, {"name", "main"}, {"games", games}}.dump());
  });
}

std::vector<std::pair<std::string, std::string>> DemoNetwork::environment() const {
  return {
      {"KESTRO_LAUNCHER_HTTP_ALLOW_INSECURE", "1"},
      {"KESTRO_LAUNCHER_HTTP_ALLOWED_HOSTS", "127.0.0.1"},
      {"KESTRO_LAUNCHER_VAZIZA_URL", content_.index_url()},
      {"KESTRO_LAUNCHER_CONTENT_URL", content_.root()},
      {"KESTRO_LAUNCHER_ASSETS_BASE_URL", content_.root()},
      {"KESTRO_LAUNCHER_PRERELEASE_URL", content_.pre_release_url()},
      {"KESTRO_LAUNCHER_HEALTH_CHECK_URL", content_.root() + "/health"},
      {"KESTRO_LAUNCHER_NEWS_URL", feeds_.news_url()},
      {"KESTRO_LAUNCHER_STATUS_URL", feeds_.status_url()},
      {"KESTRO_LAUNCHER_UPDATE_URL", update_feed_.feed_url()},
      {"KESTRO_LAUNCHER_USAGE_METRICS_URL", telemetry_.url("/usage")},
      {"KESTRO_LAUNCHER_CRASH_REPORTS_URL", telemetry_.url("/crash-reports")},
  };
}

}  // namespace kestro::test
