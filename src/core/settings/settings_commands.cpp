#include "core/settings/settings_commands.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "core/dispatch/runtime_command.hpp"
#include "core/log/log.hpp"
#include "core/settings/app_dirs.hpp"
#include "core/settings/install_guard.hpp"
#include "core/settings/settings_store.hpp"
#include "core/settings/start_on_boot.hpp"
#include "core/util/io_error.hpp"
#include "core/util/utf8.hpp"
#include "core/util/uuid.hpp"

namespace kestro::settings {

namespace {

namespace codes = dispatch::codes;

// No install folder can be named without a data folder (no XDG_DATA_HOME and no HOME).
constexpr std::string_view kNoDataDir = "Data directory not found";

template <class T>
Expected<T, std::string> displayed(Expected<T, persist::PersistError> r) {
  if (!r) return unexpected(r.error().display());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// The answer of a change made under the settings lock: the store's error, else the refusal the
// change reported (nothing was saved then), else success.
Expected<void, std::string> outcome(const Expected<void, persist::PersistError>& done,
                                    const std::optional<std::string>& refusal) {
  if (!done) return unexpected(done.error().display());
  if (refusal) return unexpected(*refusal);
  return {};
}

// The same for a change to the install locations, whose refusals the page acts on by their codes:
// a store that cannot be read or written answers SETTINGS_NOT_SAVED.
Task<Expected<void, dispatch::Rejection>> change_locations(Runtime& rt, SettingsChanger change,
                                                           std::optional<dispatch::Rejection>& refusal) {
  auto done = co_await modify_settings(rt, std::move(change));
  if (!done) co_return dispatch::reject(codes::kSettingsNotSaved, done.error().display());
  if (refusal) co_return unexpected(std::move(*refusal));
  co_return Expected<void, dispatch::Rejection>{};
}

dispatch::Rejection location_not_found() { return dispatch::refusal<codes::kLocationNotFound>(); }

// Why `folder` can never be an install location, judged where it really is (a link to the home
// folder is the home folder): a relative path would follow the working folder, one with ".."
// could be spelled to escape where it seems to point, and the folders of the system and the user
// would let the install-root guard admit what they keep. Queries the file system.
Expected<void, dispatch::Rejection> unfit_location(const std::filesystem::path& folder) {
  if (!folder.is_absolute()) return dispatch::reject<codes::kLocationNotAbsolute>();
  if (has_parent_traversal(folder)) return dispatch::reject<codes::kLocationTraversal>();
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return dispatch::reject<codes::kLocationNotFolder>();
  auto resolved = resolve_path(folder);
  if (!resolved) return dispatch::reject(codes::kLocationUnreadable, std::move(resolved.error()));
  if (auto refused = install_location_refusal(*resolved))
    return dispatch::reject(refused->code, std::move(refused->text));
  // A location there would take other games into that game's folder, which its uninstall or move
  // would then carry off.
  if (auto game = game_folder_at_or_above(*resolved)) {
    return dispatch::reject<codes::kLocationInGameFolder>(util::to_valid_utf8(folder.native()),
                                                          util::to_valid_utf8(game->native()));
  }
  return {};
}

}  // namespace

Task<Expected<Settings, std::string>> get_settings(Runtime& rt) { co_return displayed(co_await load_settings(rt)); }

Task<Expected<void, std::string>> update_settings(Runtime& rt, Settings settings) {
  // The entry is brought in line under the settings lock, so that of overlapping updates the one
  // that saves last is also the one whose entry stays.
  std::optional<std::string> refusal;
  auto apply = [&refusal, enabled = settings.start_on_boot] {
    auto applied = apply_start_on_boot(enabled);
    if (applied) return SettingsChange::Save;
    refusal = std::move(applied.error());
    return SettingsChange::Keep;
  };
  co_return outcome(co_await save_settings_with(rt, std::move(settings), std::move(apply)), refusal);
}

Task<Expected<Settings, std::string>> reset_settings(Runtime& rt) {
  Settings defaults = settings_default();
  // The defaults have start-on-boot off: the entry goes too, or the session would go on
  // starting the launcher while the saved record says it does not.
  if (auto saved = co_await update_settings(rt, defaults); !saved) co_return unexpected(saved.error());
  co_return defaults;
}

Task<Expected<std::string, std::string>> get_install_path(Runtime& rt) {
  auto settings = co_await load_settings(rt);
  if (!settings) co_return unexpected(settings.error().display());
  if (settings->install_path.empty()) co_return unexpected(std::string(kNoDataDir));
  co_return settings->install_path.string();
}

Task<Expected<std::string, std::string>> select_install_folder(dispatch::App& app) {
  shell::Shell& shell = app.shell();
  auto pick = [&shell] { return shell.pick_folder(); };
  auto chosen = co_await app.runtime().blocking(std::move(pick));
  if (!chosen) co_return unexpected(std::string("No folder selected"));
  co_return chosen->string();
}

Task<Expected<std::vector<InstallLocation>, std::string>> get_install_locations(Runtime& rt) {
  auto settings = co_await load_settings(rt);
  if (!settings) co_return unexpected(settings.error().display());
  co_return std::move(settings->install_locations);
}

Task<Expected<void, dispatch::Rejection>> check_install_location(Runtime& rt, std::string path) {
  auto inspect = [folder = std::filesystem::path(path)] { return unfit_location(folder); };
  co_return co_await rt.blocking(std::move(inspect));
}

// The page words the refusals in the player's language and acts on their codes (a location that
// already exists is the one the player wants).
Task<Expected<InstallLocation, dispatch::Rejection>> add_install_location(Runtime& rt, std::string name,
                                                                          std::string path) {
  const std::filesystem::path folder(path);
  auto inspect = [folder] { return unfit_location(folder); };
  if (auto fit = co_await rt.blocking(std::move(inspect)); !fit) co_return unexpected(std::move(fit.error()));

  std::optional<dispatch::Rejection> refusal;
  InstallLocation added;
  auto change = [&](Settings& settings) {
    bool has_default = false;
    for (const auto& location : settings.install_locations) {
      if (same_path(location.path, folder)) {
        refusal = dispatch::refusal<codes::kLocationExists>();
        return SettingsChange::Keep;
      }
      has_default = has_default || location.is_default;
    }
    // Made only once every check passed, so a refused call leaves nothing behind.
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
      std::error_code ec;
      std::filesystem::create_directories(folder, ec);
      if (ec) {
        refusal = dispatch::refusal<codes::kLocationNotCreated>(util::os_error_text(ec.value()));
        return SettingsChange::Keep;
      }
    }
    added = InstallLocation{util::uuid_v4(), name, path, !has_default};
    settings.install_locations.push_back(added);
    return SettingsChange::Save;
  };
  if (auto done = co_await change_locations(rt, change, refusal); !done) co_return unexpected(std::move(done.error()));
  co_return added;
}

Task<Expected<void, dispatch::Rejection>> remove_install_location(Runtime& rt, std::string location_id) {
  std::optional<dispatch::Rejection> refusal;
  auto change = [&](Settings& settings) {
    auto& list = settings.install_locations;
    if (list.size() < 2) {
      refusal = dispatch::refusal<codes::kLocationLast>();
      return SettingsChange::Keep;
    }
    bool removed_default = false;
    for (const auto& location : list) {
      if (location.id == location_id) {
        removed_default = location.is_default;
        break;
      }
    }
    std::erase_if(list, [&](const InstallLocation& location) { return location.id == location_id; });
    if (removed_default && !list.empty()) {
      list.front().is_default = true;
      settings.install_path = list.front().path;
    }
    return SettingsChange::Save;
  };
  co_return co_await change_locations(rt, change, refusal);
}

Task<Expected<void, dispatch::Rejection>> set_default_install_location(Runtime& rt, std::string location_id) {
  std::optional<dispatch::Rejection> refusal;
  auto change = [&](Settings& settings) {
    bool found = false;
    for (auto& location : settings.install_locations) {
      location.is_default = location.id == location_id;
      if (location.is_default) {
        found = true;
        settings.install_path = location.path;
      }
    }
    if (found) return SettingsChange::Save;
    refusal = location_not_found();
    return SettingsChange::Keep;
  };
  co_return co_await change_locations(rt, change, refusal);
}

Task<Expected<void, dispatch::Rejection>> update_install_location_name(Runtime& rt, std::string location_id,
                                                                       std::string name) {
  std::optional<dispatch::Rejection> refusal;
  auto change = [&](Settings& settings) {
    for (auto& location : settings.install_locations) {
      if (location.id == location_id) {
        location.name = name;
        return SettingsChange::Save;
      }
    }
    refusal = location_not_found();
    return SettingsChange::Keep;
  };
  co_return co_await change_locations(rt, change, refusal);
}

Task<Expected<InstallLocation, std::string>> get_default_install_location(Runtime& rt) {
  auto settings = co_await load_settings(rt);
  if (!settings) co_return unexpected(settings.error().display());
  for (auto& location : settings->install_locations) {
    if (location.is_default && location.path.empty()) co_return unexpected(std::string(kNoDataDir));
    if (location.is_default) co_return std::move(location);
  }
  co_return unexpected(std::string("No default install location found"));
}

std::optional<SettingsNotice> take_settings_notice(SettingsNoticeState& state) { return state.take(); }

namespace {

// The same routine behind both names.
Task<Expected<void, std::string>> replace_settings(SettingsArgument argument, dispatch::App& app) {
  co_return co_await update_settings(app.runtime(), std::move(argument.settings));
}

}  // namespace

void register_settings_commands(dispatch::CommandTable& table) {
  table.add(dispatch::task_command("get_settings", dispatch::on_app_runtime<&get_settings>));
  table.add(dispatch::task_command("update_settings", &replace_settings, dispatch::arg("settings")));
  table.add(dispatch::task_command("set_settings", &replace_settings, dispatch::arg("settings")));
  table.add(dispatch::task_command("reset_settings", dispatch::on_app_runtime<&reset_settings>));
  table.add(dispatch::task_command("get_install_path", dispatch::on_app_runtime<&get_install_path>));
  table.add(dispatch::task_command("select_install_folder", &select_install_folder));
  table.add(dispatch::task_command("get_install_locations", dispatch::on_app_runtime<&get_install_locations>));
  table.add(dispatch::task_command("check_install_location", dispatch::on_app_runtime<&check_install_location>,
                                   dispatch::arg("path")));
  table.add(dispatch::task_command("add_install_location", dispatch::on_app_runtime<&add_install_location>,
                                   dispatch::arg("name"), dispatch::arg("path")));
  table.add(dispatch::task_command("remove_install_location", dispatch::on_app_runtime<&remove_install_location>,
                                   dispatch::arg("locationId")));
  table.add(dispatch::task_command("set_default_install_location",
                                   dispatch::on_app_runtime<&set_default_install_location>,
                                   dispatch::arg("locationId")));
  table.add(dispatch::task_command("update_install_location_name",
                                   dispatch::on_app_runtime<&update_install_location_name>, dispatch::arg("locationId"),
                                   dispatch::arg("name")));
  table.add(
      dispatch::task_command("get_default_install_location", dispatch::on_app_runtime<&get_default_install_location>));
  table.add(dispatch::task_command("take_settings_notice", &take_settings_notice, dispatch::state("state")));
}

}  // namespace kestro::settings

namespace kestro::json {

void Codec<settings::SettingsArgument>::read(Reader& r, settings::SettingsArgument& out) {
  out.settings = settings::settings_default();
  Codec<settings::Settings>::read_into(r, out.settings);
  settings::normalize_install_locations(out.settings);
  if (auto checked = settings::check_settings_texts(out.settings); !checked) r.fail(std::move(checked.error()));
}

}  // namespace kestro::json
