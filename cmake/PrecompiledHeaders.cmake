# Precompiled headers: the heavy third-party and standard headers nearly every translation unit
# pulls in (Asio through the runtime's Task, the JSON and formatting libraries, GoogleTest) are
# parsed once per target family instead of once per file. Targets of one family share the header
# compiled for its first target (REUSE_FROM), so the tests compile it once, not once per area.

set(KESTRO_PCH_CORE
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <deque> <exception> <filesystem>
  <functional> <future> <map> <memory> <mutex> <optional> <set> <shared_mutex> <span>
  <string> <string_view> <system_error> <thread> <tuple> <type_traits> <unordered_map>
  <utility> <variant> <vector> <expected>
  <boost/asio/any_io_executor.hpp> <boost/asio/async_result.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp> <boost/asio/post.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/thread_pool.hpp> <boost/asio/this_coro.hpp>
  <boost/asio/use_awaitable.hpp>
  <fmt/format.h> <nlohmann/json.hpp>)
# The tests' header also declares the JSON classes the test fixtures instantiate once (include path
# tests/), so that no test unit instantiates them again.
set(KESTRO_PCH_TESTS ${KESTRO_PCH_CORE} <gtest/gtest.h> <support/json_instances/json_instances.hpp>)

# kestro_precompile(<target> CORE|TESTS): gives <target> the family's header list.
function(kestro_precompile target family)
  target_precompile_headers(${target} PRIVATE ${KESTRO_PCH_${family}})
endfunction()

# kestro_reuse_precompiled(<target> <from>): <target> uses the header <from> compiled.
function(kestro_reuse_precompiled target from)
  target_precompile_headers(${target} REUSE_FROM ${from})
endfunction()
