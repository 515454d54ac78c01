#pragma once

// The page's event subscriptions: "plugin:event|listen" registers a handler (a callback id of
// the page) for an event name and answers the subscription's id; "plugin:event|unlisten" removes
// it; an emitted event goes to every subscription of its name whose target matches the page's
// window. Callable from any thread.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"

namespace kestro::webview {

// {kind: "Any"} or {kind: "AnyLabel", label}.
struct EventTarget {
  std::string kind = "Any";
  std::optional<std::string> label;
};

constexpr auto json_record(const EventTarget*) {
  using R = EventTarget;
  return json::record<R>("EventTarget", json::field("kind", &R::kind), json::field("label", &R::label).optional());
}

struct Subscription {
  std::uint32_t id = 0;
  std::uint32_t handler = 0;
};

// Event names: letters, digits, "-", "/", ":" and "_", not empty.
bool valid_event_name(std::string_view name) noexcept;

class EventListeners {
 public:
  // `window` is the label of the page that subscribes.
  std::uint32_t listen(std::string_view event, const EventTarget& target, std::uint32_t handler,
                       std::string_view window);
  // False when no such subscription exists.
  bool unlisten(std::string_view event, std::uint32_t id);
  // The subscriptions of the page in `window` that an event of this name reaches.
  std::vector<Subscription> for_event(std::string_view event, std::string_view window) const;
  // A page that loads anew has none of its old callbacks, so its subscriptions go.
  void clear_window(std::string_view window);
  std::size_t size() const;

 private:
  struct Entry {
    std::string event;
    std::string window;
    EventTarget target;
    Subscription sub;
  };
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  std::uint32_t next_id_ = 0;
};

}  // namespace kestro::webview
