#pragma once

// The coroutine type of the shared runtime, without the runtime itself: headers that only declare
// or await tasks (command handlers, services) include this one and stay light.

#include <boost/asio/awaitable.hpp>

namespace kestro {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

}  // namespace kestro
