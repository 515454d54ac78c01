/*
 * Stores type-erased objects under a per-type address, scanning and appending under one exclusive
 * lock so that of two concurrent additions of a type at most one succeeds, while lookups share the
 * lock.
 */
#include "core/dispatch/state_registry.hpp"

namespace kestro::dispatch {

bool StateRegistry::add(Tag tag, std::string_view name, std::shared_ptr<void> object) {
  std::unique_lock lock(mu_);
  for (const auto& e : entries_) {
    if (e.tag == tag) return false;
  }
  entries_.push_back({tag, name, std::move(object)});
  return true;
}

void* StateRegistry::find(Tag tag) const noexcept {
  std::shared_lock lock(mu_);
  for (const auto& e : entries_) {
    if (e.tag == tag) return e.object.get();
  }
  return nullptr;
}

std::vector<std::string> StateRegistry::names() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.emplace_back(e.name);
  return out;
}

}  // namespace kestro::dispatch
