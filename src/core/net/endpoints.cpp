/*
 * Works out the services' addresses on each call. A variable that applies replaces the whole
 * address, path included, so the built-in host and path serve only as its fallback.
 */
#include "core/net/endpoints.hpp"

#include "core/net/hosts.hpp"
#include "core/util/env.hpp"

namespace kestro::net {

std::string content_root_url() {
  std::string root;
  if (auto v = util::env_if_not_blank("KESTRO_LAUNCHER_CONTENT_URL")) {
    root = std::string(*v);
  } else {
    root = "https://" + std::string(content_host());
  }
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

namespace {

std::string endpoint_or_default(const char* variable, std::string_view path) {
  // The path is not appended to an override, which must therefore name the complete endpoint.
  if (auto v = util::unicode_env(variable)) return std::string(*v);
  return "https://" + std::string(api_host()) + std::string(path);
}

}  // namespace

std::string news_endpoint() { return endpoint_or_default("KESTRO_LAUNCHER_NEWS_URL", "/news/get"); }
std::string status_endpoint() { return endpoint_or_default("KESTRO_LAUNCHER_STATUS_URL", "/status/get"); }

}  // namespace kestro::net
