/*
 * Decides which work may hold a game at a time. Claims are exclusive, shares admit several holders
 * of one use, and registered checks report uses tracked elsewhere. Taking either records it under
 * mu_ first and runs the checks after, unlocked; a check that objects makes the new Claim's
 * destructor withdraw the entry.
 */
#include "core/catalog/game_use.hpp"

#include <cstddef>
#include <iterator>

namespace kestro::catalog {

namespace {

// Per use, in the enum's order: its text in "while it is {}", and its name for the page.
constexpr std::pair<std::string_view, std::string_view> kUseNames[] = {
    {"running", "running"},          {"downloading", "downloading"}, {"being verified", "verifying"},
    {"being repaired", "repairing"}, {"being moved", "moving"},      {"being uninstalled", "uninstalling"},
};
// Both lookups index the table by enum value without a bounds check, so the row count must follow
// the enum, with Uninstalling last.
static_assert(std::size(kUseNames) == static_cast<std::size_t>(GameUse::Uninstalling) + 1);

}  // namespace

std::string_view game_use_text(GameUse use) noexcept { return kUseNames[static_cast<std::size_t>(use)].first; }

std::string_view game_use_key(GameUse use) noexcept { return kUseNames[static_cast<std::size_t>(use)].second; }

dispatch::Rejection in_use_refusal(const dispatch::RefusalCode& code, std::string text, GameUse use) {
  dispatch::Rejection refused = dispatch::refusal(code, std::move(text));
  refused.params = {{"variant", std::string(game_use_key(use))}};
  return refused;
}

void GameUseChecks::add(GameUse use, Check check) {
  std::lock_guard lk(mu_);
  checks_.emplace_back(use, std::move(check));
}

std::optional<GameUse> GameUseChecks::checked_use(std::string_view game_uid, std::optional<GameUse> besides) const {
  std::vector<std::pair<GameUse, Check>> checks;
  {
    std::lock_guard lk(mu_);
    // Copied so that an add() during the loop cannot invalidate the iteration.
    checks = checks_;
  }
  // Asked outside the lock: a check takes locks of its own subsystem.
  for (const auto& [use, check] : checks) {
    // An empty `besides` equals no use, so no check is skipped then.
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
    // Tested under the same lock as the insertion, so a claim and a share cannot both get in.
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
    // Shares of one game all carry the same use: a second Verifying joins the first, while Moving
    // is refused with Verifying. That is why shared() may read just one entry.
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
    // Removes one matching entry, not the whole key: of two Verifying shares, one stays and still
    // blocks claims.
    if (it->second == use_) {
      owner_->shares_.erase(it);
      return;
    }
  }
}

}  // namespace kestro::catalog
