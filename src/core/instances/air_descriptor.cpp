#include "core/instances/air_descriptor.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <charconv>
#include <system_error>

#include "core/log/log.hpp"
#include "core/persist/atomic_file.hpp"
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

void prepare_descriptor(const std::filesystem::path& working_directory, std::uint32_t instance_number) {
  // The descriptor's folder is reached from the game's folder name by name without following a
  // link, and the descriptor is read and replaced there: a link inside the game's folder never
  // leads the rewrite to a file elsewhere.
  const util::UniqueFd install(::open(working_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!install) return;
  const auto folder =
      util::open_folder_beneath(install.get(), descriptor_path({}).parent_path().relative_path().native(), false);
  if (!folder) return;
  const auto path = util::fd_path(folder->get()) / descriptor_path({}).filename();
  struct stat st {};
  if (::fstatat(folder->get(), descriptor_path({}).filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode)) {
    return;
  }

  auto read = persist::read_file_if_exists(path, kMaxDescriptorBytes);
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
  if (auto written = persist::write_store_file(path, rewrite->text, kMaxDescriptorBytes,
                                               {.create_parent = false, .sync_folder = false});
      !written) {
    KLOG_WARN(kDescriptorTarget, "Failed to write AIR descriptor: {}", written.error().text());
    return;
  }
  KLOG_DEBUG(kDescriptorTarget, "Pre-configured AIR descriptor: <id>{}</id> → <id>{}</id>", rewrite->old_id,
             rewrite->new_id);
}

}  // namespace kestro::instances
