#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime/runtime.hpp"

namespace kestro::test {

// Runs one task on the runtime's workers and waits for its result (or rethrows its exception).
template <class T>
T run_task(Runtime& rt, Task<T> task) {
  return asio::co_spawn(rt.io_context(), std::move(task), asio::use_future).get();
}

}  // namespace kestro::test
