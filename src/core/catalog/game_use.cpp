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
    case GameUse::Moving:
      return "being moved";
    case GameUse::Uninstalling:
      return "being uninstalled";
  }
  return "in use";
}

void GameUseChecks::add(GameUse use, Check check) {
  std::lock_guard lk(mu_);
  checks_.emplace_back(use, std::move(check));
}

std::optional<GameUse> GameUseChecks::checked_use(std::string_view game_uid, std::optional<GameUse> besides) const {
  std::vector<std::pair<GameUse, Check>> checks;
  {
    std::lock_guard lk(mu_);
    checks = checks_;
  }
  // Asked outside the lock: a check takes locks of its own subsystem.
  for (const auto& [use, check] : checks) {
    if (use != besides && check(game_uid)) return use;
  }
  return std::nullopt;
}

std::optional<GameUse> GameUseChecks::current_use(std::string_view game_uid, std::optional<GameUse> besides) const {
  if (auto held = claimed(game_uid); held && held != besides) return held;
  if (auto held = shared(game_uid); held && held != besides) return held;
  return checked_use(game_uid, besides);
}

std::optional<GameUse> GameUseChecks::claimed(std::string_view game_uid) const {
  std::lock_guard lk(mu_);
  const auto it = claims_.find(game_uid);
  if (it == claims_.end()) return std::nullopt;
  return it->second;
}

std::optional<GameUse> GameUseChecks::shared(std::string_view game_uid) const {
  std::lock_guard lk(mu_);
  const auto it = shares_.find(game_uid);
  if (it == shares_.end()) return std::nullopt;
  return it->second;
}

Expected<GameUseChecks::Claim, GameUse> GameUseChecks::claim(std::string_view game_uid, GameUse use) {
  {
    std::lock_guard lk(mu_);
    if (const auto it = shares_.find(game_uid); it != shares_.end()) return unexpected(it->second);
    const auto [it, made] = claims_.try_emplace(std::string(game_uid), use);
    if (!made) return unexpected(it->second);
  }
  Claim held(this, std::string(game_uid), use, false);
  // Asked once the claim is there: whatever registers itself after this sees the claim.
  if (auto use_now = checked_use(game_uid, std::nullopt)) return unexpected(*use_now);
  return held;
}

Expected<GameUseChecks::Claim, GameUse> GameUseChecks::share(std::string_view game_uid, GameUse use) {
  {
    std::lock_guard lk(mu_);
    if (const auto it = claims_.find(game_uid); it != claims_.end()) return unexpected(it->second);
    for (auto [it, end] = shares_.equal_range(game_uid); it != end; ++it) {
      if (it->second != use) return unexpected(it->second);
    }
    shares_.emplace(std::string(game_uid), use);
  }
  Claim held(this, std::string(game_uid), use, true);
  // As for a claim: whatever registers itself after this sees the share.
  if (auto use_now = checked_use(game_uid, use)) return unexpected(*use_now);
  return held;
}

GameUseChecks::Claim::~Claim() {
  if (!owner_) return;
  std::lock_guard lk(owner_->mu_);
  if (!shared_) {
    owner_->claims_.erase(game_uid_);
    return;
  }
  for (auto [it, end] = owner_->shares_.equal_range(game_uid_); it != end; ++it) {
    if (it->second == use_) {
      owner_->shares_.erase(it);
      return;
    }
  }
}

}  // namespace kestro::catalog
