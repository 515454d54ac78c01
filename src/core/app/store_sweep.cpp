#include "core/app/store_sweep.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "core/launch/flash_identity.hpp"
#include "core/persist/atomic_file.hpp"
#include "core/settings/app_dirs.hpp"

namespace kestro::app {

namespace {

// A store write takes well under this; a temporary older than it belongs to no write.
constexpr std::chrono::seconds kSharedFolderPatience = std::chrono::minutes(1);

// repositories/<game>/ (the game's settings) and repositories/<game>/data/ (its assets record).
void sweep_game_folders(const std::filesystem::path& data) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(data / "repositories", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (it->is_symlink(entry_ec) || !it->is_directory(entry_ec)) continue;
    persist::remove_store_temporaries(it->path(), kSharedFolderPatience);
    persist::remove_store_temporaries(it->path() / "data", kSharedFolderPatience);
  }
}

}  // namespace

void sweep_store_temporaries() {
  if (auto config = settings::config_dir()) persist::remove_store_temporaries(*config, std::chrono::seconds(0));
  if (auto data = settings::data_dir()) {
    persist::remove_store_temporaries(*data, kSharedFolderPatience);
    sweep_game_folders(*data);
  }
  if (auto identity = launch::flash_identity_path()) {
    persist::remove_store_temporaries(identity->parent_path(), kSharedFolderPatience);
  }
}

}  // namespace kestro::app
