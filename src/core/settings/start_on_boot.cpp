/*
 * Brings the session's start-up entry in line with a flag. The entry is read first, then removed,
 * written or left alone, so repeating a successful call with the same flag changes nothing. The
 * command to store comes from an environment override or from the running program's folder, and
 * the key name can be overridden too. System errors reach the caller as text.
 */
#include "core/settings/start_on_boot.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>

#include "core/log/log.hpp"
#include "core/persist/persist_error.hpp"
#include "core/settings/settings_store.hpp"
#include "core/util/env.hpp"
#include "core/util/utf8.hpp"

namespace kestro::settings {

namespace {

std::string io_text(const util::IoError& e) { return persist::PersistError(e).display(); }

constexpr std::string_view kLauncherExecutable = "kestro-launcher";

}  // namespace

// A session must start the launcher, also when the setting was changed through kestro-invoke.
Expected<std::string, util::IoError> launcher_executable_path() {
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return unexpected(util::IoError::from_errno(errno));
  // readlink adds no terminator and returns the length, so the buffer is cut to it; otherwise the
  // path would carry trailing null bytes.
  buf.resize(static_cast<std::size_t>(n));
  return util::to_valid_utf8((std::filesystem::path(buf).parent_path() / kLauncherExecutable).string());
}

std::string startup_registry_key() {
  if (auto v = util::unicode_env("KESTRO_LAUNCHER_STARTUP_REGISTRY_KEY")) return std::string(*v);
  return std::string(platform::kRunKey);
}

Expected<std::string, util::IoError> startup_command_line() {
  std::string exe;
  if (auto v = util::env_if_not_blank("KESTRO_LAUNCHER_STARTUP_EXE")) {
    exe = *v;
  } else {
    auto running = launcher_executable_path();
    if (!running) return unexpected(running.error());
    exe = std::move(*running);
  }
  // A path such as /opt/my games/kestro-launcher is quoted so that the space does not split it
  // into two words.
  if (exe.find_first_of(" \t") != std::string::npos) return "\"" + exe + "\"";
  return exe;
}

Expected<void, std::string> apply_start_on_boot(platform::StartupRegistry& registry, bool enabled) {
  using platform::KeyAccess;
  const std::string key = startup_registry_key();
  // Starts as an error, so a key that cannot be opened counts as having no entry.
  Expected<std::string, util::IoError> value = unexpected(util::IoError::from_errno(ENOENT));
  if (registry.open_key(key, KeyAccess::Read)) value = registry.read_string(key, kStartupValueName);
  const bool present = value.has_value();
  if (!enabled) {
    if (!present) return {};
    // A removal that fails is reported: the caller must not save a record that says off while
    // the session still starts the launcher.
    if (auto opened = registry.open_key(key, KeyAccess::Write); !opened) return unexpected(io_text(opened.error()));
    if (auto deleted = registry.delete_value(key, kStartupValueName); !deleted)
      return unexpected(io_text(deleted.error()));
    KLOG_INFO(kSettingsLogTarget, "Removed the start-on-boot entry");
    return {};
  }
  auto command = startup_command_line();
  // The command is worked out before anything is written, so a failure here leaves the old entry
  // as it was.
  if (!command) return unexpected(io_text(command.error()));
  // An entry that starts another program (or this one from an older place) is rewritten.
  if (present && *value == *command) return {};
  // The key may not exist yet when the setting is first switched on, and the value needs it.
  if (auto created = registry.create_key(key); !created) return unexpected(io_text(created.error()));
  if (auto set = registry.set_string(key, kStartupValueName, *command); !set) return unexpected(io_text(set.error()));
  KLOG_INFO(kSettingsLogTarget, "Added the start-on-boot entry {}", *command);
  return {};
}

Expected<void, std::string> apply_start_on_boot(bool enabled) {
  platform::AutostartRegistry registry;
  return apply_start_on_boot(registry, enabled);
}

}  // namespace kestro::settings
