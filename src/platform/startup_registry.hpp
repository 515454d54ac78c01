#pragma once

// Start-on-boot entries behind the shape of a per-user registry key of string values, so the
// settings code keeps the key/value logic the launcher was designed around while a Linux session
// really starts the launcher: each value is one XDG autostart entry (a `.desktop` file) in the
// folder the key stands for, with an `Exec` line that runs the value's command line.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/util/expected.hpp"
#include "core/util/io_error.hpp"

namespace kestro::platform {

// The per-user "Run" key; it stands for the session's autostart folder
// ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart). Any other key name is the path of the
// folder that holds its entries.
inline constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

enum class KeyAccess { Read, Write };

class StartupRegistry {
 public:
  virtual ~StartupRegistry() = default;
  // Whether the key opens with that access.
  virtual Expected<void, util::IoError> open_key(std::string_view key, KeyAccess access) = 0;
  // The value's data; an error when the key does not open or the value is absent or holds no
  // string.
  virtual Expected<std::string, util::IoError> read_string(std::string_view key, std::string_view name) = 0;
  virtual Expected<void, util::IoError> delete_value(std::string_view key, std::string_view name) = 0;
  // Creates the key when it does not exist.
  virtual Expected<void, util::IoError> create_key(std::string_view key) = 0;
  // Creates or replaces the value; the key must exist.
  virtual Expected<void, util::IoError> set_string(std::string_view key, std::string_view name,
                                                   std::string_view data) = 0;
};

// The desktop session's registry of autostart entries.
class AutostartRegistry final : public StartupRegistry {
 public:
  Expected<void, util::IoError> open_key(std::string_view key, KeyAccess access) override;
  Expected<std::string, util::IoError> read_string(std::string_view key, std::string_view name) override;
  Expected<void, util::IoError> delete_value(std::string_view key, std::string_view name) override;
  Expected<void, util::IoError> create_key(std::string_view key) override;
  Expected<void, util::IoError> set_string(std::string_view key, std::string_view name, std::string_view data) override;
};

// The folder a key stands for.
Expected<std::filesystem::path, util::IoError> autostart_folder(std::string_view key);
// The entry file of a value: "Kestro Launcher" is "kestro-launcher.desktop".
std::string autostart_file_name(std::string_view value_name);

// The `Exec` value (as written in the file) that runs a command line holding one program path,
// wrapped in double quotes when it holds blanks: quoted by the Desktop Entry rules where the path
// needs it, `%` doubled, then escaped as a string value.
std::string desktop_exec_value(std::string_view command_line);

}  // namespace kestro::platform
