#pragma once

// Reading one side of an Expected in a check, where the other side is what a fault brings back.
// `result.error()` on a result that succeeded (or `*result` on one that failed) reads what is not
// there: the test crashes, or compares garbage, instead of failing. These fail the test at the
// caller's line, saying what the result holds instead. Where the side asked for has an empty
// value, that comes back and the checks on it fail with their own messages too; where it has none
// (an error made only of its cause), the test ends there, by an exception GoogleTest reports.
//
//   EXPECT_EQ(test::error_of(second.acquire()), "Another Kestro Launcher process is using ...");
//   EXPECT_EQ(test::value_of(parse(text)).name, "main");

#include <concepts>
#include <source_location>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "core/util/expected.hpp"

namespace kestro::test {

namespace expected_detail {

// What a side holds, as a failure tells it: the project's errors by their texts, anything else as
// GoogleTest prints it.
template <class V>
std::string described(const V& held) {
  if constexpr (requires { held.display(); }) {
    return std::string(held.display());
  } else if constexpr (requires { held.text(); }) {
    return std::string(held.text());
  } else {
    return ::testing::PrintToString(held);
  }
}

// An empty value of the side asked for, or the end of the test where it has none.
template <class V>
V empty_or_end(const char* side) {
  if constexpr (std::default_initializable<V>) {
    return V{};
  } else {
    throw std::logic_error(std::string("the test cannot go on without ") + side + " (see the failure above)");
  }
}

}  // namespace expected_detail

// The error `result` holds; when it holds a value, the test fails saying which.
template <class T, class E>
E error_of(const Expected<T, E>& result, std::source_location where = std::source_location::current()) {
  if (!result.has_value()) return result.error();
  if constexpr (std::is_void_v<T>) {
    ADD_FAILURE_AT(where.file_name(), where.line()) << "expected an error, but it succeeded";
  } else {
    ADD_FAILURE_AT(where.file_name(), where.line())
        << "expected an error, but it holds the value " << expected_detail::described(*result);
  }
  return expected_detail::empty_or_end<E>("an error");
}

// The value `result` holds (moved out of it); when it holds an error, the test fails naming it.
template <class T, class E>
requires(!std::is_void_v<T>) T
    value_of(Expected<T, E> result, std::source_location where = std::source_location::current()) {
  if (result.has_value()) return std::move(*result);
  ADD_FAILURE_AT(where.file_name(), where.line())
      << "expected a value, but it holds the error " << expected_detail::described(result.error());
  return expected_detail::empty_or_end<T>("a value");
}

}  // namespace kestro::test
