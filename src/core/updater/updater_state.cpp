/*
 * Holds one self-update's state in memory for several threads at once. Each setter locks just the
 * field it writes, so two calls in a row are not one step and a reader can see the state between
 * them. A step that must depend on the current status therefore goes through change_status_from.
 */
#include "core/updater/updater_state.hpp"

#include "core/updater/installer.hpp"

namespace kestro::updater {

std::string_view status_display_name(UpdateStatus status) noexcept {
  switch (status) {
    case UpdateStatus::Idle:
      return "Idle";
    case UpdateStatus::Checking:
      return "Checking";
    case UpdateStatus::UpToDate:
      return "UpToDate";
    case UpdateStatus::Available:
      return "Available";
    case UpdateStatus::Downloading:
      return "Downloading";
    case UpdateStatus::ReadyToInstall:
      return "ReadyToInstall";
    case UpdateStatus::Installing:
      return "Installing";
    case UpdateStatus::Error:
      return "Error";
  }
  // Reached only by a value outside the enumerators.
  return "Unknown";
}

UpdaterState::UpdaterState() : install_target_(default_install_target()) {}

UpdateStatus UpdaterState::get_status() const {
  std::shared_lock lock(status_mu_);
  return status_;
}

void UpdaterState::set_status(UpdateStatus status) {
  std::unique_lock lock(status_mu_);
  status_ = status;
}

// Test and write share one exclusive lock. If two callers both ask for Available to Downloading,
// the second finds Downloading and gets that back as the error.
Expected<void, UpdateStatus> UpdaterState::change_status_from(UpdateStatus required, UpdateStatus next) {
  std::unique_lock lock(status_mu_);
  if (status_ != required) return unexpected(status_);
  status_ = next;
  return {};
}

void UpdaterState::set_update_info(std::optional<UpdateInfo> info) {
  std::unique_lock lock(info_mu_);
  info_ = std::move(info);
}

void UpdaterState::set_download_progress(std::optional<UpdateDownloadProgress> progress) {
  std::unique_lock lock(progress_mu_);
  progress_ = progress;
}

// The error lock is released before the status lock is taken, so no setter holds two locks. A
// reader between the two steps sees the new text beside the old status.
void UpdaterState::set_update_error(std::string text) {
  {
    std::unique_lock lock(error_mu_);
    error_ = std::move(text);
  }
  set_status(UpdateStatus::Error);
}

void UpdaterState::clear_update_error() {
  std::unique_lock lock(error_mu_);
  error_.reset();
}

void UpdaterState::reset() {
  set_status(UpdateStatus::Idle);
  set_update_info(std::nullopt);
  set_download_progress(std::nullopt);
  clear_update_error();
  keep_package(nullptr);
}

UpdateState UpdaterState::get_state() const {
  std::shared_lock status(status_mu_);
  std::shared_lock info(info_mu_);
  std::shared_lock progress(progress_mu_);
  std::shared_lock error(error_mu_);
  return UpdateState{status_, info_, progress_, error_};
}

void UpdaterState::keep_package(std::shared_ptr<const KeptPackage> package) {
  // Declared before the lock, so it is destroyed after the unlock: if this was the last reference,
  // the old package is destroyed without holding package_mu_.
  std::shared_ptr<const KeptPackage> old;
  std::lock_guard lock(package_mu_);
  old = std::exchange(package_, std::move(package));
}

std::shared_ptr<const KeptPackage> UpdaterState::kept_package() const {
  std::lock_guard lock(package_mu_);
  // The caller's copy keeps the package alive even if reset drops it meanwhile.
  return package_;
}

std::filesystem::path UpdaterState::install_target() const {
  std::lock_guard lock(package_mu_);
  return install_target_;
}

void UpdaterState::set_install_target(std::filesystem::path target) {
  std::lock_guard lock(package_mu_);
  install_target_ = std::move(target);
}

}  // namespace kestro::updater
