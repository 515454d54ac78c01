#pragma once

// The registry of managed states: one shared state object per type, registered by the setup hook
// and found by type by the command handlers (and anything else holding the application).
//
// A managed state is a type that names itself for listings and failure texts:
//
//   class VerifierState {
//    public:
//     static constexpr std::string_view kStateName = "VerifierState";
//     ...
//   };
//
// The registry keeps each object for the life of the application and hands out references to it;
// nothing is ever replaced or removed, so a reference stays valid as long as the application.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestro::dispatch {

template <class T>
concept ManagedState = std::is_class_v<T> && requires {
  { T::kStateName } -> std::convertible_to<std::string_view>;
};

class StateRegistry {
 public:
  StateRegistry() = default;
  StateRegistry(const StateRegistry&) = delete;
  StateRegistry& operator=(const StateRegistry&) = delete;

  // Registers `state`. When one of that type is already registered, that one is kept, `state` is
  // dropped and the answer is false.
  template <ManagedState T>
  bool manage(T state) {
    return add(tag<T>(), T::kStateName, std::make_shared<T>(std::move(state)));
  }
  template <ManagedState T>
  bool manage(std::shared_ptr<T> state) {
    return add(tag<T>(), T::kStateName, std::move(state));
  }

  // The registered object of type T, or null.
  template <ManagedState T>
  T* try_get() const noexcept {
    return static_cast<T*>(find(tag<T>()));
  }

  // Names of the registered types, in registration order.
  std::vector<std::string> names() const;

 private:
  using Tag = const void*;
  template <class T>
  static Tag tag() noexcept {
    static const char unique = 0;
    return &unique;
  }

  struct Entry {
    Tag tag;
    std::string_view name;
    std::shared_ptr<void> object;
  };

  bool add(Tag tag, std::string_view name, std::shared_ptr<void> object);
  void* find(Tag tag) const noexcept;

  mutable std::shared_mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace kestro::dispatch
