#include "core/instances/air_descriptor.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <charconv>
#include <system_error>

#include "core/catalog/folder_gate.hpp"
#include "core/catalog/game_folder.hpp"
#include "core/catalog/repo_state.hpp"
#include "core/dispatch/refusal_codes.hpp"
#include "core/log/log.hpp"
#include "core/persist/atomic_file.hpp"
#include "core/settings/install_guard.hpp"
#include "core/settings/settings_store.hpp"
#include "core/util/folder_fd.hpp"
#include "core/util/io_error.hpp"
#include "core/util/utf8.hpp"

namespace kestro::instances {

namespace {

constexpr std::string_view kDescriptorTarget = "kestro_launcher_lib::services::launcher";
// A descriptor is a few kilobytes; anything far larger is not one.
constexpr std::uint64_t kMaxDescriptorBytes = 16u << 20;

// Digits only with an optional leading "+", at most 4294967295.
bool is_u32_text(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

std::string descriptor_id_for_instance(std::string_view old_id, std::uint32_t instance_number) {
  std::string_view base = old_id;
  if (const auto dash = old_id.rfind('-'); dash != std::string_view::npos && is_u32_text(old_id.substr(dash + 1))) {
    base = old_id.substr(0, dash);
  }
  if (instance_number <= 1) return std::string(base);
  return fmt::format("{}-{}", base, instance_number);
}

std::optional<DescriptorRewrite> rewrite_descriptor(std::string_view text, std::uint32_t instance_number) {
  constexpr std::string_view kOpen = "<id>";
  constexpr std::string_view kClose = "</id>";
  const auto open = text.find(kOpen);
  const auto close = text.find(kClose);
  if (open == std::string_view::npos || close == std::string_view::npos || close < open + kOpen.size()) {
    return std::nullopt;
  }
  const std::string_view old_id = text.substr(open + kOpen.size(), close - open - kOpen.size());
  std::string new_id = descriptor_id_for_instance(old_id, instance_number);
  if (new_id == old_id) return std::nullopt;
  DescriptorRewrite out;
  out.old_id = std::string(old_id);
  out.text.reserve(text.size() + 12);
  out.text.append(text.substr(0, open + kOpen.size()));
  out.text.append(new_id);
  out.text.append(text.substr(close));
  out.new_id = std::move(new_id);
  return out;
}

std::filesystem::path descriptor_path(const std::filesystem::path& working_directory) {
  return working_directory / "META-INF" / "AIR" / "application.xml";
}

void rewrite_descriptor_in(int game_folder, std::uint32_t instance_number) {
  const auto folder =
      util::open_folder_beneath(game_folder, descriptor_path({}).parent_path().relative_path().native(), false);
  if (!folder) return;
  const std::string name = descriptor_path({}).filename().native();
  // Read from the file opened in that folder without following a link at its name, and without
  // waiting: a named pipe there would hold the launch until something wrote to it.
  const util::UniqueFd file(
      ::openat(folder->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;

  auto read = persist::read_file_if_exists(util::fd_path(file.get()), kMaxDescriptorBytes);
  if (!read || !*read) {
    KLOG_WARN(kDescriptorTarget, "Failed to read AIR descriptor: {}",
              read ? util::os_error_text(ENOENT) : read.error().text());
    return;
  }
  const std::string& text = **read;
  if (!util::is_valid_utf8(text)) {
    KLOG_WARN(kDescriptorTarget, "Failed to read AIR descriptor: {}", "stream did not contain valid UTF-8");
    return;
  }
  auto rewrite = rewrite_descriptor(text, instance_number);
  if (!rewrite) return;
  // Written again at every launch, so a crash that loses the rename only leaves the old id; the
  // folder is not flushed on the launch's way.
  if (auto written =
          persist::write_file_atomic_at(folder->get(), name, rewrite->text, util::fd_path(folder->get()) / name,
                                        {.create_parent = false, .sync_folder = false});
      !written) {
    KLOG_WARN(kDescriptorTarget, "Failed to write AIR descriptor: {}", written.error().text());
    return;
  }
  KLOG_DEBUG(kDescriptorTarget, "Pre-configured AIR descriptor: <id>{}</id> → <id>{}</id>", rewrite->old_id,
             rewrite->new_id);
}

void prepare_descriptor(catalog::RepoState* repo, std::string_view game_uid,
                        const std::filesystem::path& working_directory, std::uint32_t instance_number) {
  // Most games have no descriptor: nothing to write, nothing to say.
  struct stat st {};
  if (::stat(descriptor_path(working_directory).c_str(), &st) != 0) return;
  std::filesystem::path named = working_directory.lexically_normal();
  if (!named.has_filename()) named = named.parent_path();
  const auto left_as_it_is = [&named](std::string_view why) {
    KLOG_WARN(kDescriptorTarget, "Failed to write AIR descriptor: {} is not the game's own folder ({})",
              util::to_valid_utf8(named.native()), why);
  };
  if (!repo) return left_as_it_is("no game list to check it against");
  auto loaded = settings::load_settings_blocking();
  if (!loaded) {
    KLOG_WARN(kDescriptorTarget, "Failed to load settings for launch: {}", loaded.error().display());
  }
  const settings::Settings settings = loaded ? std::move(*loaded) : settings::settings_default();
  auto resolved = settings::resolve_install_path(named, settings);
  if (!resolved) {
    // A game stays playable from a location the player removed since it was installed there: its
    // folder is still its own when its stored path leads to it through no link and its records
    // name it.
    auto opened =
        named.is_absolute() ? util::open_folder_without_links(named, false) : unexpected(static_cast<int>(EINVAL));
    if (!opened || catalog::installed_game_uid_at(opened->get()) != game_uid) {
      return left_as_it_is(resolved.error());
    }
    resolved = named;
  }
  auto folder = repo->folder_gate().claim(*repo, settings, game_uid, *resolved, named.native(),
                                          catalog::FolderWork::OwnFolder, {dispatch::codes::kFolderOfAnotherGame});
  if (!folder) return left_as_it_is(folder.error().message);
  if (auto opened = (*folder)->open(false); !opened) {
    if (opened.error() == EEXIST) return left_as_it_is(fmt::format("its records name {}", (*folder)->other_game()));
    return left_as_it_is(util::os_error_text(opened.error()));
  }
  // The name itself must lead to the folder opened: a link there (to a folder of the player's,
  // resolved above as any path is) is not the game's folder, whatever it leads to.
  struct stat at_name {};
  if (::lstat(named.c_str(), &at_name) != 0 || !S_ISDIR(at_name.st_mode) || util::file_id(at_name) != (*folder)->id()) {
    return left_as_it_is("it is a link, or was replaced");
  }
  rewrite_descriptor_in((*folder)->fd(), instance_number);
}

}  // namespace kestro::instances
