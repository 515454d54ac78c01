/*
 * Keeps the subscriptions of every window in one list under one mutex and picks those an event
 * reaches. Lookups return copies in order of subscription, so a caller can use them without the
 * lock, though one may be removed meanwhile.
 */
#include "core/webview/events.hpp"

#include <algorithm>

namespace kestro::webview {

bool valid_event_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
}

std::uint32_t EventListeners::listen(std::string_view event, const EventTarget& target, std::uint32_t handler,
                                     std::string_view window) {
  std::lock_guard lock(mu_);
  // Ids start at 1 and are shared by all windows and events, so removing an entry does not free
  // its id for the next one.
  const std::uint32_t id = ++next_id_;
  entries_.push_back({std::string(event), std::string(window), target, {id, handler}});
  return id;
}

bool EventListeners::unlisten(std::string_view event, std::uint32_t id) {
  std::lock_guard lock(mu_);
  // Both parts must match; the right id under another event name removes nothing.
  const auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const Entry& e) { return e.sub.id == id && e.event == event; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

std::vector<Subscription> EventListeners::for_event(std::string_view event, std::string_view window) const {
  std::vector<Subscription> out;
  std::lock_guard lock(mu_);
  for (const auto& e : entries_) {
    if (e.event != event || e.window != window) continue;
    // A label narrows the match further: a listener in "main" with label "other" is skipped here.
    // Without a label, the kind does not matter.
    if (e.target.kind != "Any" && e.target.label && *e.target.label != window) continue;
    out.push_back(e.sub);
  }
  return out;
}

void EventListeners::clear_window(std::string_view window) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const Entry& e) { return e.window == window; });
}

std::size_t EventListeners::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace kestro::webview
