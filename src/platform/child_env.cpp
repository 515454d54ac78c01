#include "platform/child_env.hpp"

#include <unistd.h>

#include <algorithm>

extern char** environ;

namespace kestro::platform {

bool is_secret_env_var(std::string_view name) noexcept {
  return std::find(kSecretEnvVars.begin(), kSecretEnvVars.end(), name) != kSecretEnvVars.end();
}

std::vector<std::string> child_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    if (is_secret_env_var(entry.substr(0, entry.find('=')))) continue;
    out.emplace_back(entry);
  }
  return out;
}

}  // namespace kestro::platform
