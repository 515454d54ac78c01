#pragma once

// Whether something else is working in a game's install folder. Running instances, downloads,
// verification and repair belong to subsystems set up above the catalogue; each adds a check here
// when it is set up, and moving or uninstalling a game asks before touching the folder. With no
// check added, every game counts as idle.

#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace kestro::catalog {

enum class GameUse { Running, Downloading, Verifying, Repairing };

// "running", "downloading", "being verified", "being repaired": fits "while it is {}".
std::string_view game_use_text(GameUse use) noexcept;

class GameUseChecks {
 public:
  // Answers whether the game with this uid is in that use now; called from any thread, and
  // must not wait on the folder operation that asks.
  using Check = std::function<bool(std::string_view game_uid)>;

  void add(GameUse use, Check check);
  // The use of the first added check that answers yes, or none.
  std::optional<GameUse> current_use(std::string_view game_uid) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<GameUse, Check>> checks_;
};

}  // namespace kestro::catalog
