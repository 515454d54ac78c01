#pragma once

// The shared self-update state, in memory only: status, what is known of the newer release, the
// download's progress and the last error, each behind its own lock, plus the package that
// download_update verified and where an install puts the program.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/updater/update_records.hpp"
#include "core/util/expected.hpp"

namespace kestro::updater {

class KeptPackage;

class UpdaterState {
 public:
  static constexpr std::string_view kStateName = "UpdaterState";

  UpdaterState();

  UpdateStatus get_status() const;
  void set_status(UpdateStatus status);
  // The guard of the download and install commands and the change it allows, in one step: the
  // status becomes `next` only when it is `required`; otherwise the status found is answered and
  // nothing changes. Two commands started together cannot both pass.
  Expected<void, UpdateStatus> change_status_from(UpdateStatus required, UpdateStatus next);
  void set_update_info(std::optional<UpdateInfo> info);
  void set_download_progress(std::optional<UpdateDownloadProgress> progress);
  // The last error first, then the status error.
  void set_update_error(std::string text);
  void clear_update_error();
  // Status idle, then no update information, progress or error; the kept package goes too.
  void reset();
  // The four fields, read under all four locks at once.
  UpdateState get_state() const;

  void keep_package(std::shared_ptr<const KeptPackage> package);
  std::shared_ptr<const KeptPackage> kept_package() const;

  // By default "kestro-launcher" in the running program's folder.
  std::filesystem::path install_target() const;
  void set_install_target(std::filesystem::path target);

 private:
  mutable std::shared_mutex status_mu_;
  UpdateStatus status_ = UpdateStatus::Idle;
  mutable std::shared_mutex info_mu_;
  std::optional<UpdateInfo> info_;
  mutable std::shared_mutex progress_mu_;
  std::optional<UpdateDownloadProgress> progress_;
  mutable std::shared_mutex error_mu_;
  std::optional<std::string> error_;
  mutable std::mutex package_mu_;
  std::shared_ptr<const KeptPackage> package_;
  std::filesystem::path install_target_;
};

}  // namespace kestro::updater
