#pragma once

// The coroutine type of the shared runtime, without the runtime itself: headers that only declare
// or await tasks (command handlers, services) include this one and stay light. It also declares
// the runtime, for headers that only take it by reference.

#include <boost/asio/awaitable.hpp>

namespace kestro {

namespace asio = boost::asio;

}  // namespace kestro

namespace kestro::runtime {

template <class T = void>
using Task = asio::awaitable<T>;

class Runtime;

}  // namespace kestro::runtime

// Every folder awaits tasks on the one runtime, so both are known in the project's namespace too.
namespace kestro {

using runtime::Runtime;
using runtime::Task;

}  // namespace kestro
