#pragma once

#include <expected>

namespace kestro {

template <class T, class E>
using Expected = std::expected<T, E>;
using std::unexpected;

}  // namespace kestro
