#include "core/net/endpoints.hpp"

#include "core/net/hosts.hpp"
#include "core/util/env.hpp"

namespace kestro::net {

std::string content_root_url() {
  std::string root;
  if (auto v = env_if_not_blank("KESTRO_LAUNCHER_CONTENT_URL")) {
    root = std::string(*v);
  } else {
    root = "https://" + std::string(content_host());
  }
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

}  // namespace kestro::net
