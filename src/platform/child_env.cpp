#include "platform/child_env.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

extern char** environ;

namespace kestro::platform {

namespace {

// What take_secret_env_vars kept, by the index of the name in kSecretEnvVars. Written once,
// before any other thread exists, and only read afterwards.
struct TakenSecrets {
  bool taken = false;
  std::array<std::optional<std::string>, kSecretEnvVars.size()> values;
};

TakenSecrets& taken_secrets() {
  static TakenSecrets secrets;
  return secrets;
}

std::string_view entry_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The addresses of the environment block the kernel gave the process (env_start and env_end, the
// 50th and 51st fields of /proc/self/stat); none when they cannot be read.
std::optional<std::pair<std::uintptr_t, std::uintptr_t>> initial_environment_block() {
  std::ifstream in("/proc/self/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name (the second field) may hold blanks and parentheses: the fields after it
  // start behind its last ')', with the third.
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(stat).substr(name_end + 1);
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  for (int field = 3; field <= 51; ++field) {
    const auto begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    const std::string_view text = rest.substr(0, rest.find(' '));
    rest.remove_prefix(text.size());
    if (field == 50 || field == 51) {
      std::uintptr_t& value = field == 50 ? start : end;
      if (std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc()) return std::nullopt;
    }
  }
  if (start == 0 || end <= start) return std::nullopt;
  return std::pair{start, end};
}

}  // namespace

bool is_secret_env_var(std::string_view name) noexcept {
  return std::find(kSecretEnvVars.begin(), kSecretEnvVars.end(), name) != kSecretEnvVars.end();
}

std::vector<std::string> child_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    if (is_secret_env_var(entry_name(entry))) continue;
    out.emplace_back(entry);
  }
  return out;
}

void take_secret_env_vars() {
  TakenSecrets& secrets = taken_secrets();
  if (secrets.taken) return;
  secrets.taken = true;
  const auto block = initial_environment_block();
  for (std::size_t i = 0; i < kSecretEnvVars.size(); ++i) {
    const std::string name(kSecretEnvVars[i]);
    std::vector<char*> entries;
    for (char** e = environ; e && *e; ++e) {
      if (entry_name(*e) == name) entries.push_back(*e);
    }
    if (const char* value = std::getenv(name.c_str())) secrets.values[i] = std::string(value);
    ::unsetenv(name.c_str());
    // No longer in the environment, so nothing reads these texts again. Only the kernel's block
    // is cleared: an entry a library made with setenv is the C library's to manage.
    for (char* entry : entries) {
      const auto at = reinterpret_cast<std::uintptr_t>(entry);
      const std::size_t length = std::strlen(entry);
      if (block && at >= block->first && at + length <= block->second) ::explicit_bzero(entry, length);
    }
  }
}

std::optional<std::string> secret_env_value(std::string_view name) {
  const auto it = std::find(kSecretEnvVars.begin(), kSecretEnvVars.end(), name);
  if (it == kSecretEnvVars.end()) return std::nullopt;
  const TakenSecrets& secrets = taken_secrets();
  if (secrets.taken) return secrets.values[static_cast<std::size_t>(it - kSecretEnvVars.begin())];
  const char* value = std::getenv(std::string(name).c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
}

std::vector<std::string> environment_with_secrets() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  const TakenSecrets& secrets = taken_secrets();
  for (std::size_t i = 0; i < kSecretEnvVars.size(); ++i) {
    if (secrets.values[i]) out.push_back(std::string(kSecretEnvVars[i]) + "=" + *secrets.values[i]);
  }
  return out;
}

}  // namespace kestro::platform
