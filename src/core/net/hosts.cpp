/*
 * Supplies the host names set by build macros, singly for building addresses and together for the
 * allow list, so both follow the same macros.
 */
#include "core/net/hosts.hpp"

namespace kestro::net {

std::string_view content_host() noexcept { return KESTRO_CONTENT_HOST; }
std::string_view api_host() noexcept { return KESTRO_API_HOST; }
std::string_view portal_host() noexcept { return KESTRO_PORTAL_HOST; }
std::string_view prerelease_api_host() noexcept { return KESTRO_PRERELEASE_API_HOST; }

std::array<std::string_view, 4> builtin_allowed_hosts() noexcept {
  return {content_host(), api_host(), portal_host(), prerelease_api_host()};
}

}  // namespace kestro::net
