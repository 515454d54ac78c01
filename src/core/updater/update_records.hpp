#pragma once

// The self-update's records as the web UI reads them: the status, what is known of the newer
// release, the progress of a package download and the whole state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/codec.hpp"

namespace kestro::updater {

enum class UpdateStatus { Idle, Checking, UpToDate, Available, Downloading, ReadyToInstall, Installing, Error };
constexpr auto json_enum(const UpdateStatus*) {
  using E = UpdateStatus;
  return json::enumeration<E>(
      "UpdateStatus", std::pair{std::string_view("idle"), E::Idle},
      std::pair{std::string_view("checking"), E::Checking}, std::pair{std::string_view("upToDate"), E::UpToDate},
      std::pair{std::string_view("available"), E::Available},
      std::pair{std::string_view("downloading"), E::Downloading},
      std::pair{std::string_view("readyToInstall"), E::ReadyToInstall},
      std::pair{std::string_view("installing"), E::Installing}, std::pair{std::string_view("error"), E::Error});
}

// The name the guard messages show ("Idle", "ReadyToInstall", ...).
std::string_view status_display_name(UpdateStatus status) noexcept;

struct UpdateInfo {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> date;
  // Never known before the download starts.
  std::optional<std::uint64_t> download_size;
  bool operator==(const UpdateInfo&) const = default;
};
constexpr auto json_record(const UpdateInfo*) {
  using R = UpdateInfo;
  return json::record<R>("UpdateInfo", json::field("version", &R::version),
                         json::field("currentVersion", &R::current_version), json::field("notes", &R::notes),
                         json::field("date", &R::date), json::field("downloadSize", &R::download_size))
      .write_nulls();
}

struct UpdateDownloadProgress {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  double progress = 0;
  bool operator==(const UpdateDownloadProgress&) const = default;
};
constexpr auto json_record(const UpdateDownloadProgress*) {
  using R = UpdateDownloadProgress;
  return json::record<R>("UpdateDownloadProgress", json::field("downloaded", &R::downloaded),
                         json::field("total", &R::total), json::field("progress", &R::progress))
      .write_nulls();
}

struct UpdateState {
  UpdateStatus status = UpdateStatus::Idle;
  std::optional<UpdateInfo> update_info;
  std::optional<UpdateDownloadProgress> download_progress;
  std::optional<std::string> last_error;
};
constexpr auto json_record(const UpdateState*) {
  using R = UpdateState;
  return json::record<R>("UpdateState", json::field("status", &R::status), json::field("updateInfo", &R::update_info),
                         json::field("downloadProgress", &R::download_progress),
                         json::field("lastError", &R::last_error))
      .write_nulls();
}

// How a download or install command failed, for the page to word it. `code`: UPDATE_WRONG_STATUS
// (the command does not fit the current status), UPDATE_UNVERIFIED (the release did not check out:
// it is refused from now on and not offered again), UPDATE_FAILED (anything else); `message`: the
// error text the state and the update-error event carry.
struct UpdateRejection {
  std::string code;
  std::string message;
};
constexpr auto json_record(const UpdateRejection*) {
  using R = UpdateRejection;
  return json::record<R>("UpdateRejection", json::field("code", &R::code), json::field("message", &R::message));
}

struct UpdateCheckResult {
  bool available = false;
  std::optional<UpdateInfo> update;
};
constexpr auto json_record(const UpdateCheckResult*) {
  using R = UpdateCheckResult;
  return json::record<R>("UpdateCheckResult", json::field("available", &R::available),
                         json::field("update", &R::update))
      .write_nulls();
}

}  // namespace kestro::updater
