#include "core/catalog/game_use.hpp"

namespace kestro::catalog {

std::string_view game_use_text(GameUse use) noexcept {
  switch (use) {
    case GameUse::Running:
      return "running";
    case GameUse::Downloading:
      return "downloading";
    case GameUse::Verifying:
      return "being verified";
    case GameUse::Repairing:
      return "being repaired";
  }
  return "in use";
}

void GameUseChecks::add(GameUse use, Check check) {
  std::lock_guard lk(mu_);
  checks_.emplace_back(use, std::move(check));
}

std::optional<GameUse> GameUseChecks::current_use(std::string_view game_uid) const {
  std::vector<std::pair<GameUse, Check>> checks;
  {
    std::lock_guard lk(mu_);
    checks = checks_;
  }
  // Asked outside the lock: a check takes locks of its own subsystem.
  for (const auto& [use, check] : checks) {
    if (check(game_uid)) return use;
  }
  return std::nullopt;
}

}  // namespace kestro::catalog
