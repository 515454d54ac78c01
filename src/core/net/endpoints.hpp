#pragma once

// The network's endpoints as the services address them, each from its environment variable when
// that is set, else from the built-in host names of hosts.hpp.

#include <string>

namespace kestro::net {

// The content repository's root (release manifests and hash-addressed files), without a trailing
// "/": KESTRO_LAUNCHER_CONTENT_URL when it is set, valid UTF-8 and not blank (used untrimmed,
// trailing slashes removed), else "https://" and the built-in content host.
std::string content_root_url();

// The news and server-status services: KESTRO_LAUNCHER_NEWS_URL / KESTRO_LAUNCHER_STATUS_URL
// exactly as set (untrimmed; an empty value too) when valid UTF-8, else "https://", the built-in
// API host and "/news/get" / "/status/get". Read anew at every call.
std::string news_endpoint();
std::string status_endpoint();

}  // namespace kestro::net
