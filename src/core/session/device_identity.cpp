#include "core/session/device_identity.hpp"

#include <cerrno>
#include <mutex>
#include <variant>

#include "core/log/log.hpp"
#include "core/persist/atomic_file.hpp"
#include "core/runtime/runtime.hpp"
#include "core/settings/app_dirs.hpp"
#include "core/util/digest.hpp"
#include "core/util/env.hpp"
#include "core/util/utf8.hpp"
#include "core/util/uuid.hpp"

namespace kestro::session {

namespace {

// Callers of this process take turns at creating the id. Other processes never meet them here:
// the launcher and kestro-invoke hold the lock of their configuration folder for as long as they
// run (a lock on the folder taken here as well would wait on that one for ever).
std::mutex g_creating;

// Anything longer is no device id.
constexpr std::uint64_t kDeviceIdMaxBytes = 4096;
// The machine id is 33 bytes.
constexpr std::uint64_t kMachineIdMaxBytes = 4096;

// Missing and Blank are replaced; Invalid (not a UUID) is kept aside first.
enum class Stored { Missing, Blank, Invalid };

// The stored id, or why there is none.
Expected<std::variant<std::string, Stored>, std::string> read_device_id(const std::filesystem::path& file) {
  auto bytes = persist::read_file_if_exists(file, kDeviceIdMaxBytes);
  if (!bytes) {
    if (bytes.error().os_code() == EFBIG) return Stored::Invalid;
    return unexpected("Failed to read device ID: " + bytes.error().text());
  }
  if (!*bytes) return Stored::Missing;
  const std::string_view id = util::is_valid_utf8(**bytes) ? util::trim_unicode(**bytes) : std::string_view("?");
  if (id.empty()) return Stored::Blank;
  // Only ids this launcher wrote are sent to the portal: some other text (a 100 kB one broke
  // every sign-in) would be sent with each of them.
  if (!util::is_uuid_text(id)) return Stored::Invalid;
  return std::string(id);
}

}  // namespace

Expected<std::string, std::string> get_or_create_device_id_blocking() {
  const auto dir = settings::config_dir();
  if (!dir) return unexpected(std::string("Config directory not found"));
  const auto file = *dir / kDeviceIdFileName;

  auto stored = read_device_id(file);
  if (!stored) return unexpected(std::move(stored.error()));
  if (auto* id = std::get_if<std::string>(&*stored)) return std::move(*id);

  if (auto made = persist::create_folders(*dir, true); !made)
    return unexpected("Failed to create config dir: " + made.error().text());
  const std::lock_guard lock(g_creating);
  // Another caller may have written an id while this one waited for the lock.
  stored = read_device_id(file);
  if (!stored) return unexpected(std::move(stored.error()));
  if (auto* id = std::get_if<std::string>(&*stored)) return std::move(*id);
  if (std::get<Stored>(*stored) == Stored::Invalid) {
    auto aside = persist::keep_file_aside(file, "invalid");
    if (!aside) return unexpected("Failed to write device ID: " + aside.error().text());
    KLOG_WARN(kDeviceIdentityLogTarget, "The content of {} is not a device ID; kept aside as {}", file.string(),
              aside->string());
  }

  std::string id = util::uuid_v4();
  if (auto written =
          persist::write_store_file(file, id, kDeviceIdMaxBytes, {.create_parent = false, .private_file = true});
      !written) {
    return unexpected("Failed to write device ID: " + written.error().text());
  }
  KLOG_INFO(kDeviceIdentityLogTarget, "Generated new device ID");
  return id;
}

Task<Expected<std::string, std::string>> get_or_create_device_id(Runtime& rt) {
  co_return co_await rt.blocking(&get_or_create_device_id_blocking);
}

std::string machine_identity(const std::filesystem::path& machine_id_file) {
  if (auto bytes = persist::read_file_if_exists(machine_id_file, kMachineIdMaxBytes);
      bytes && *bytes && util::is_valid_utf8(**bytes)) {
    std::string text = std::move(**bytes);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
    if (auto value = util::unicode_env(name)) return std::string(*value);
  }
  return "unknown-machine";
}

std::string compute_hwid_hash() { return util::sha256_hex(machine_identity()); }

}  // namespace kestro::session
