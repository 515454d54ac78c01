/*
 * Ties a name to the first owner that claims it, because emplace leaves an existing entry
 * unchanged.
 */
#include "core/json/shape.hpp"

namespace kestro::json {

bool ShapeBook::claim(const std::string& name, const void* owner) {
  const auto [it, added] = owners_.emplace(name, owner);
  if (!added && it->second != owner) throw std::logic_error("two types describe themselves as " + name);
  return added;
}

}  // namespace kestro::json
