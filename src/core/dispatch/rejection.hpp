#pragma once

// A command failure the page acts on by its kind: a stable code beside the display text. The page
// reads the code (log out on an expired session, which sign-in message to show) and shows the text
// where it shows the failure, so rewording a text never changes what the page does. A handler
// answers one with Expected<T, Rejection>; the page receives {"code", "message"}, and "params"
// where the text is made of values the page words itself ("variant" names which of a code's texts
// it is). The codes are those of core/dispatch/refusal_codes.hpp, and a rejection is made only
// from one of them.

#include <cerrno>
#include <expected>
#include <map>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/dispatch/refusal_codes.hpp"
#include "core/json/codec.hpp"
#include "core/util/expected.hpp"

namespace kestro::dispatch {

struct Rejection {
  std::string code;
  std::string message;
  std::map<std::string, std::string> params = {};
  bool operator==(const Rejection&) const = default;
};
constexpr auto json_record(const Rejection*) {
  using R = Rejection;
  return json::record<R>("Rejection", json::field("code", &R::code), json::field("message", &R::message),
                         json::field("params", &R::params).defaulted().omit_empty());
}

// A refusal with a text made elsewhere (a lower error's display, a text with a prefix).
inline Rejection refusal(const RefusalCode& code, std::string text) {
  return Rejection{std::string(code.name), std::move(text), {}};
}

// A refusal in its code's own text, `values` filling its "{}" (checked when compiled):
// refusal<codes::kGameNotFound>(game_uid).
template <const RefusalCode& Code, class... Values>
Rejection refusal(Values&&... values) {
  static_assert(Code.single_text(), "this code carries several texts: give the one it sends");
  return Rejection{std::string(Code.name), fmt::format(Code.message, std::forward<Values>(values)...), {}};
}

// What a failed file operation met, by its system error code, as the page words it: the variant
// of a refusal whose text is the system's English; empty for a code the page has no words for.
constexpr std::string_view os_error_variant(int os_code) noexcept {
  switch (os_code) {
    case ENOENT:
      return "missing";
    case ENOTDIR:
      return "notFolder";
    case EISDIR:
      return "isFolder";
    case EEXIST:
      return "exists";
    case EACCES:
    case EPERM:
      return "denied";
    case ENOSPC:
    case EDQUOT:
      return "diskFull";
    case EROFS:
      return "readOnly";
    case ENAMETOOLONG:
      return "nameTooLong";
    default:
      return {};
  }
}

// A refusal with a text made elsewhere of a system error (`os_code`, 0 for none) met at `path`
// (empty: at no place of the player's): where the page has words for the error, "variant" names it
// and "path" says where, so that the page tells the whole reason in the player's language.
inline Rejection os_error_refusal(const RefusalCode& code, std::string text, int os_code, std::string path) {
  Rejection made = refusal(code, std::move(text));
  if (const std::string_view variant = os_error_variant(os_code); !variant.empty() && !path.empty()) {
    made.params = {{"variant", std::string(variant)}, {"path", std::move(path)}};
  }
  return made;
}

inline std::unexpected<Rejection> reject(const RefusalCode& code, std::string text) {
  return unexpected(refusal(code, std::move(text)));
}

template <const RefusalCode& Code, class... Values>
std::unexpected<Rejection> reject(Values&&... values) {
  return unexpected(refusal<Code>(std::forward<Values>(values)...));
}

}  // namespace kestro::dispatch
