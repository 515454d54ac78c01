#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestro::json {

// A map from names to values that keeps the order in which names first arrived (for JSON objects
// whose members must be written back in their storage order). Assigning to a name that is
// already there replaces its value in place.
//
// Release manifests put a million names in these maps, so each name is stored once: the index is
// an open-addressed table of positions into the entries, and a lookup hashes the caller's view
// without making a string of it.
template <class V>
class OrderedMap {
 public:
  using value_type = std::pair<std::string, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  void insert_or_assign(std::string key, V value) {
    if (V* existing = find(key)) {
      *existing = std::move(value);
      return;
    }
    if ((items_.size() + 1) * 2 > slots_.size()) rehash(slots_.empty() ? 8 : slots_.size() * 2);
    slots_[free_slot(key)] = static_cast<Position>(items_.size() + 1);
    items_.emplace_back(std::move(key), std::move(value));
  }

  V* find(std::string_view key) {
    const Position p = position_of(key);
    return p ? &items_[p - 1].second : nullptr;
  }
  const V* find(std::string_view key) const {
    const Position p = position_of(key);
    return p ? &items_[p - 1].second : nullptr;
  }
  bool contains(std::string_view key) const { return position_of(key) != 0; }

  // Room for `count` names without growing the index or moving the entries.
  void reserve(std::size_t count) {
    items_.reserve(count);
    std::size_t slots = slots_.empty() ? 8 : slots_.size();
    while (count * 2 > slots) slots *= 2;
    if (slots != slots_.size()) rehash(slots);
  }

  // Gives back the room the entries grew into but do not use (up to half of it once a large map
  // has been read name by name).
  void shrink_to_fit() { items_.shrink_to_fit(); }

  // Removes a name; the others keep their order.
  bool erase(std::string_view key) {
    const Position p = position_of(key);
    if (!p) return false;
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(p - 1));
    rehash(slots_.size());
    return true;
  }

  void clear() {
    items_.clear();
    slots_.clear();
  }

  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  iterator begin() noexcept { return items_.begin(); }
  iterator end() noexcept { return items_.end(); }
  const_iterator begin() const noexcept { return items_.begin(); }
  const_iterator end() const noexcept { return items_.end(); }

  bool operator==(const OrderedMap& other) const { return items_ == other.items_; }

 private:
  // One more than the entry's index; 0 marks a free slot.
  using Position = std::uint32_t;

  static std::size_t hash(std::string_view key) noexcept { return std::hash<std::string_view>{}(key); }

  Position position_of(std::string_view key) const noexcept {
    if (slots_.empty()) return 0;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = hash(key) & mask;; s = (s + 1) & mask) {
      const Position p = slots_[s];
      if (p == 0 || items_[p - 1].first == key) return p;
    }
  }

  // The first free slot on the name's probe sequence; the name is known to be absent.
  std::size_t free_slot(std::string_view key) const noexcept {
    const std::size_t mask = slots_.size() - 1;
    std::size_t s = hash(key) & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    return s;
  }

  void rehash(std::size_t slot_count) {
    slots_.assign(slot_count, 0);
    for (std::size_t i = 0; i < items_.size(); ++i) {
      slots_[free_slot(items_[i].first)] = static_cast<Position>(i + 1);
    }
  }

  std::vector<value_type> items_;
  std::vector<Position> slots_;  // a power of two in size, at most half full
};

}  // namespace kestro::json
