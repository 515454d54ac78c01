#pragma once

#include <tl/expected.hpp>

namespace kestro {

template <class T, class E>
using Expected = tl::expected<T, E>;
using tl::unexpected;

}  // namespace kestro
