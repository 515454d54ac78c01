#pragma once

#include <expected>

namespace kestro::util {

template <class T, class E>
using Expected = std::expected<T, E>;
using std::unexpected;

}  // namespace kestro::util

// Every folder answers with these, so they are known in the project's namespace too.
namespace kestro {

using util::Expected;
using util::unexpected;

}  // namespace kestro
