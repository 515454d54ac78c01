#pragma once

// The network's endpoints as the services address them, each from its environment variable when
// that is set, else from the built-in host names of hosts.hpp.

#include <string>

namespace kestro::net {

// The content repository's root (release manifests and hash-addressed files), without a trailing
// "/": KESTRO_LAUNCHER_CONTENT_URL when it is set, valid UTF-8 and not blank (used untrimmed,
// trailing slashes removed), else "https://" and the built-in content host.
std::string content_root_url();

}  // namespace kestro::net
