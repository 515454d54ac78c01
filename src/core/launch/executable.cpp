#include "core/launch/executable.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/catalog/game.hpp"
#include "core/util/env.hpp"
#include "core/util/unicode_case.hpp"
#include "core/util/utf8.hpp"

namespace kestro::launch {

namespace fs = std::filesystem;

namespace {

// The program names of the network's own games.
std::optional<std::string_view> known_program_name(const catalog::Game& game) {
  if (game.uid == "vizoz") return "Vizoz.exe";
  if (game.uid == "river") return "River.exe";
  if (game.uid == "vizoz-retro" && (game.settings.platform == "x86" || game.settings.platform == "x64")) {
    return "Vuviz Aduri.exe";
  }
  return std::nullopt;
}

std::optional<std::string_view> not_blank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = util::trim_unicode(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// The repository names the program relative to the install folder. A name from outside that is
// absolute or climbs out with ".." would start a program elsewhere, so it is no candidate.
std::optional<fs::path> repository_program(std::string_view name) {
  std::string text(name);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  const fs::path relative(text);
  if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory()) return std::nullopt;
  for (const auto& part : relative) {
    if (part == "..") return std::nullopt;
  }
  return relative;
}

// Whether `file` (already known to exist) lies inside `folder` once links are resolved.
bool inside_folder(const fs::path& file, const fs::path& folder) {
  std::error_code ec;
  const fs::path real_file = fs::canonical(file, ec);
  if (ec) return false;
  const fs::path real_folder = fs::canonical(folder, ec);
  if (ec) return false;
  auto f = real_file.begin();
  for (auto d = real_folder.begin(); d != real_folder.end(); ++d, ++f) {
    if (f == real_file.end() || *f != *d) return false;
  }
  return f != real_file.end();
}

Expected<fs::path, ExecutableError> look_through(const fs::path& folder, const std::string& uid) {
  const std::string lower_uid = util::unicode_lower(uid);
  std::string spaced = lower_uid;
  for (char& c : spaced) {
    if (c == '-') c = ' ';
  }
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return unexpected(ExecutableError::ExecutableNotFound);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = util::unicode_lower(util::to_valid_utf8(it->path().filename().native()));
    if (!name.ends_with(".exe")) continue;
    if (name.find(spaced) == std::string::npos && name.find(lower_uid) == std::string::npos) continue;
    // The first match decides, even when it is no file.
    switch (check_executable_candidate(it->path())) {
      case Candidate::Use:
        return it->path();
      case Candidate::PermissionDenied:
        return unexpected(ExecutableError::PermissionDenied);
      case Candidate::TryNext:
        return unexpected(ExecutableError::ExecutableNotFound);
    }
  }
  return unexpected(ExecutableError::ExecutableNotFound);
}

}  // namespace

Candidate check_executable_candidate(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISREG(st.st_mode) ? Candidate::Use : Candidate::TryNext;
  return (errno == EACCES || errno == EPERM) ? Candidate::PermissionDenied : Candidate::TryNext;
}

Expected<fs::path, ExecutableError> resolve_game_executable(const catalog::Game& game) {
  const std::string_view install_text = util::trim_unicode(game.settings.install_path);
  if (install_text.empty()) return unexpected(ExecutableError::InstallPathMissing);
  const fs::path install(install_text);

  // Returns the path when it decides the resolution.
  const auto decide = [](const fs::path& p) -> std::optional<Expected<fs::path, ExecutableError>> {
    switch (check_executable_candidate(p)) {
      case Candidate::Use:
        return Expected<fs::path, ExecutableError>(p);
      case Candidate::PermissionDenied:
        return Expected<fs::path, ExecutableError>(unexpected(ExecutableError::PermissionDenied));
      case Candidate::TryNext:
        return std::nullopt;
    }
    return std::nullopt;
  };

  // The user's choice must be absolute: a relative one would name a file relative to wherever
  // the launcher happens to run.
  if (const auto custom = not_blank(game.settings.custom_executable)) {
    const fs::path p(*custom);
    if (p.is_absolute()) {
      if (auto d = decide(p)) return std::move(*d);
    }
  }
  if (const auto named = not_blank(game.executable_metadata)) {
    if (const auto relative = repository_program(*named)) {
      const fs::path p = install / *relative;
      if (auto d = decide(p)) {
        if (!d->has_value() || inside_folder(**d, install)) return std::move(*d);
      }
    }
  }
  if (const auto known = known_program_name(game)) {
    if (auto d = decide(install / *known)) return std::move(*d);
  }
  return look_through(install, game.uid);
}

}  // namespace kestro::launch
