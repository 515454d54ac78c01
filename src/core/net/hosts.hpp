#pragma once

// The network's four host names, fixed at build time (CMake settings KESTRO_CONTENT_HOST,
// KESTRO_API_HOST, KESTRO_PORTAL_HOST, KESTRO_PRERELEASE_API_HOST). Every endpoint can still be
// pointed elsewhere through the environment variables of the services that use it.

#include <array>
#include <string_view>

namespace kestro::net {

std::string_view content_host() noexcept;
std::string_view api_host() noexcept;
std::string_view portal_host() noexcept;
std::string_view prerelease_api_host() noexcept;

// The four, in that order: the hosts the shared HTTP client allows without configuration.
std::array<std::string_view, 4> builtin_allowed_hosts() noexcept;

}  // namespace kestro::net
