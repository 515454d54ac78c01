#pragma once

// The per-game registry of a kind of long run (verifications, repairs): game uid -> the run's live
// record. Commands find a run here to read its figures or flag it; the run registers itself before
// it starts and takes its own entry out when it ends. One run per game: a second is refused, so
// a cancel always reaches the run it was meant for. The lock is held for one lookup, insertion or
// removal, never while a run works.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kestro::gamefiles {

// `Run` has a `const std::string game_uid`.
template <class Run>
class RunRegistry {
 public:
  std::shared_ptr<Run> find(std::string_view game_uid) const {
    std::shared_lock lock(mu_);
    const auto it = runs_.find(std::string(game_uid));
    return it == runs_.end() ? nullptr : it->second;
  }
  bool contains(std::string_view game_uid) const { return find(game_uid) != nullptr; }

  // Registers `run` unless its game already has one; false then.
  bool insert(const std::shared_ptr<Run>& run) {
    std::unique_lock lock(mu_);
    return runs_.try_emplace(run->game_uid, run).second;
  }

  // Removes the game's entry only when it is `run`.
  void remove(const std::shared_ptr<Run>& run) {
    std::unique_lock lock(mu_);
    const auto it = runs_.find(run->game_uid);
    if (it != runs_.end() && it->second == run) runs_.erase(it);
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Run>> runs_;
};

// Takes a run's entry out of its registry however the run ends.
template <class Run>
class RunRegistration {
 public:
  RunRegistration(RunRegistry<Run>& registry, std::shared_ptr<Run> run) : registry_(registry), run_(std::move(run)) {}
  RunRegistration(const RunRegistration&) = delete;
  RunRegistration& operator=(const RunRegistration&) = delete;
  ~RunRegistration() { registry_.remove(run_); }

 private:
  RunRegistry<Run>& registry_;
  std::shared_ptr<Run> run_;
};

}  // namespace kestro::gamefiles
