#pragma once

// Everything the launcher talks to, on 127.0.0.1 and free ports, made from the test fixtures, so
// that the launcher can be tried and driven without the real network:
//
//   - the content repository with four small demo games: each has a few files, one pack, a
//     larger paced file (so an install shows its progress for a moment), an assets bundle with a
//     logo and a background, news and a server status. The games' program is the stand-in game,
//     which connects to the launcher's RPC service and then plays until it is stopped.
//     Tide Runner publishes version 1.1 once version 1.0 has been downloaded: an update waits.
//     Dune Riders paces its file slower, so that its download can be watched for a few seconds.
//   - the backend and portal of the browser sign-in, each game with an account list of its own
//     (24 accounts in all, with nicknames and last characters);
//   - the update feed, offering one newer release signed by a key made for this run (never one
//     the launcher trusts, so an install is refused and the program is never replaced);
//   - the telemetry endpoints, which take the uploads and keep nothing.
//
//   DemoNetwork demo(stand_in_game_path());
//   for (const auto& [name, value] : demo.environment()) setenv(...);
//
// The servers stop when the object goes.

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_backend.hpp"
#include "support/fake_content_repository.hpp"
#include "support/fake_feeds.hpp"
#include "support/loopback_server.hpp"
#include "support/update_feed.hpp"

namespace kestro::test {

struct DemoGame {
  std::string uid;
  std::string name;
  std::uint32_t colour = 0;
  std::string program;  // the program file in the install folder
  // The network's two kinds of game: 1 is the retro kind (its own RPC protocol), 2 the standard.
  std::uint32_t game_id = 2;
};

// Faults of the content server, to try the launcher when a download goes wrong. Each names a game
// whose larger file misbehaves; the others are served as usual.
struct DemoFaults {
  // Game uid -> how many of its larger file's answers are "500 Internal Server Error" before it
  // is served: five fail a download (its attempts), so that a retry then succeeds.
  std::map<std::string, int> failing;
  // Games whose larger file's first answer sends a third of it and then nothing for two minutes,
  // as a stalled server does; the launcher gives it up and asks again.
  std::set<std::string> stalling;
  // Games whose larger file's first answer sends nothing, not even its headers, for two minutes.
  std::set<std::string> stalling_headers = {};
};

class DemoNetwork {
 public:
  // `stand_in_game`: the absolute path of kestro-stand-in-game, which the games' program starts.
  explicit DemoNetwork(const std::filesystem::path& stand_in_game, DemoFaults faults = {});
  DemoNetwork(const DemoNetwork&) = delete;
  DemoNetwork& operator=(const DemoNetwork&) = delete;
  ~DemoNetwork();

  // The variables that point the launcher here, in a stable order.
  std::vector<std::pair<std::string, std::string>> environment() const;

  static const std::vector<DemoGame>& games();
  // Gives the game `count` more accounts (for trying the launcher with a big account list), some
  // with nicknames and characters.
  void add_accounts(const std::string& game_uid, std::size_t count);
  // The game that gets an update once its first version was downloaded, and that version.
  static constexpr const char* kSlowGame = "dune";
  static constexpr const char* kUpdatedGame = "tide";
  static constexpr const char* kUpdatedGameFirstVersion = "1.0";
  static constexpr const char* kUpdatedGameNextVersion = "1.1";

  // The hold on a game's larger file (see Hold), a third of the way into every answer: open, so
  // that the file comes whole, until a test closes it to keep the game's download under way for
  // as long as it acts on it.
  Hold& file_hold(const std::string& game_uid) const { return *file_holds_.at(game_uid); }

  FakeContentRepository& content() noexcept { return content_; }
  FakeBackend& backend() noexcept { return backend_; }
  LoopbackServer& telemetry() noexcept { return telemetry_; }
  FakeFeeds& feeds() noexcept { return feeds_; }

 private:
  struct State;
  void publish_game(const DemoGame& game, const std::filesystem::path& stand_in_game, const DemoFaults& faults);
  void serve_index();

  FakeContentRepository content_;
  FakeBackend backend_;
  FakeFeeds feeds_;
  FakeUpdateFeed update_feed_{LoopbackServer::Tls::Off};
  LoopbackServer telemetry_;
  std::shared_ptr<State> state_;
  std::map<std::string, std::shared_ptr<Hold>> file_holds_;
};

}  // namespace kestro::test
