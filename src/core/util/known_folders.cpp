/*
 * Works out per-user and temporary folders from environment variables read anew on each call,
 * without checking that the folder exists.
 */
#include "core/util/known_folders.hpp"

#include <cstdlib>
#include <string_view>

namespace kestro::util {

namespace {

std::optional<std::filesystem::path> non_empty_env(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to nothing counts as unset: with XDG_CONFIG_HOME= and HOME=/home/u, the
  // configuration folder is /home/u/.config.
  if (!v || !*v) return std::nullopt;
  return std::filesystem::path(v);
}

std::optional<std::filesystem::path> xdg_dir(const char* variable, std::string_view home_relative) {
  if (auto dir = non_empty_env(variable)) return dir;
  if (auto home = non_empty_env("HOME")) return *home / home_relative;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> roaming_app_data_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

std::optional<std::filesystem::path> local_app_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

std::filesystem::path temp_dir() { return non_empty_env("TMPDIR").value_or("/tmp"); }

}  // namespace kestro::util
