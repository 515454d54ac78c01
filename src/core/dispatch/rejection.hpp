#pragma once

// A command failure the page acts on by its kind: a stable code beside the display text. The page
// reads the code (log out on an expired session, which sign-in message to show) and shows the text
// where it shows the failure, so rewording a text never changes what the page does. A handler
// answers one with Expected<T, Rejection>; the page receives {"code", "message"}.

#include <expected>
#include <string>
#include <utility>

#include "core/json/codec.hpp"
#include "core/util/expected.hpp"

namespace kestro::dispatch {

struct Rejection {
  std::string code;
  std::string message;
  bool operator==(const Rejection&) const = default;
};
constexpr auto json_record(const Rejection*) {
  using R = Rejection;
  return json::record<R>("Rejection", json::field("code", &R::code), json::field("message", &R::message));
}

inline std::unexpected<Rejection> reject(std::string code, std::string message) {
  return unexpected(Rejection{std::move(code), std::move(message)});
}

}  // namespace kestro::dispatch
