#pragma once

// Whether something else is working in a game's install folder. Running instances, downloads,
// verification and repair belong to subsystems set up above the catalogue; each adds a check here
// when it is set up. Moving, uninstalling or repairing a game claims it here for as long as it
// works in the folder (claim): a repair from its first look at the folder to its last write. The
// claim is made before the checks are asked, and a download asks for claims after registering
// itself, so of two that start at once for one game at least one sees the other and is refused. A
// launch shares the game with the other launches of it (share) from before its checks until its
// game runs or failed to: no claim is made while it is shared, and no share while it is claimed.
// With no check added, no claim and no share, every game counts as idle.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/dispatch/rejection.hpp"
#include "core/util/expected.hpp"

namespace kestro::catalog {

enum class GameUse { Running, Downloading, Verifying, Repairing, Moving, Uninstalling };

// "running", "downloading", "being verified", "being repaired", "being moved", "being
// uninstalled": fits "while it is {}".
std::string_view game_use_text(GameUse use) noexcept;
// "running", "downloading", "verifying", "repairing", "moving", "uninstalling": the name the page
// words the use by.
std::string_view game_use_key(GameUse use) noexcept;

// A refusal because the game is in `use` (MOVE_GAME_IN_USE, UNINSTALL_GAME_IN_USE,
// DOWNLOAD_GAME_IN_USE): its text, and the use as the "variant" of its params.
dispatch::Rejection in_use_refusal(const dispatch::RefusalCode& code, std::string text, GameUse use);

class GameUseChecks {
 public:
  // Answers whether the game with this uid is in that use now; called from any thread, and
  // must not wait on the folder operation that asks.
  using Check = std::function<bool(std::string_view game_uid)>;

  void add(GameUse use, Check check);
  // The use the game is claimed for, else that it is shared for, else that of the first added
  // check that answers yes, or none. A use given as `besides` (the asker's own) is passed over.
  std::optional<GameUse> current_use(std::string_view game_uid, std::optional<GameUse> besides = std::nullopt) const;

  // Holds a game claimed by claim() or shared by share(); dropping it ends that hold.
  class Claim {
   public:
    Claim(Claim&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          game_uid_(std::move(other.game_uid_)),
          use_(other.use_),
          shared_(other.shared_) {}
    Claim& operator=(Claim&&) = delete;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim();

   private:
    friend class GameUseChecks;
    Claim(GameUseChecks* owner, std::string game_uid, GameUse use, bool shared)
        : owner_(owner), game_uid_(std::move(game_uid)), use_(use), shared_(shared) {}
    GameUseChecks* owner_;
    std::string game_uid_;
    GameUse use_;
    bool shared_;
  };
  // Claims the game for `use` unless it is in a use already (claimed, shared, or a check answers
  // yes): that use is the error then, and nothing stays claimed.
  Expected<Claim, GameUse> claim(std::string_view game_uid, GameUse use);
  // Shares the game for `use` with whatever shares it for the same use, unless it is claimed or
  // a check answers another use: that use is the error then, and nothing stays shared.
  Expected<Claim, GameUse> share(std::string_view game_uid, GameUse use);
  // The use the game is claimed for now, if any.
  std::optional<GameUse> claimed(std::string_view game_uid) const;
  // The use the game is shared for now, if any.
  std::optional<GameUse> shared(std::string_view game_uid) const;

 private:
  std::optional<GameUse> checked_use(std::string_view game_uid, std::optional<GameUse> besides) const;

  mutable std::mutex mu_;
  std::vector<std::pair<GameUse, Check>> checks_;
  std::map<std::string, GameUse, std::less<>> claims_;
  std::multimap<std::string, GameUse, std::less<>> shares_;
};

}  // namespace kestro::catalog
