#include "core/rpc/client_key.hpp"

#include "core/log/log.hpp"
#include "core/persist/atomic_file.hpp"
#include "core/settings/app_dirs.hpp"
#include "core/util/env.hpp"
#include "core/util/utf8.hpp"
#include "core/util/uuid.hpp"

namespace kestro::rpc {

namespace {

constexpr std::string_view kClientKeyTarget = "kestro_launcher_lib::services::rpc_v2";
// Far more than a key; a larger file is no key of ours and is replaced.
constexpr std::uint64_t kMaxKeyFile = 64 * 1024;

std::filesystem::path default_key_file() { return settings::client_key_dir() / "clientKey"; }

}  // namespace

ClientKeyStore::ClientKeyStore() : file_(default_key_file()) {}

std::string ClientKeyStore::get_or_create() {
  // One at a time, so two games asking for the first key never get two different ones.
  std::lock_guard lock(mu_);
  if (auto made = persist::create_folders(file_.parent_path(), false); !made) {
    KLOG_WARN(kClientKeyTarget, "Failed to create client key dir: {}", made.error().text());
  }
  if (const auto read = persist::read_file_if_exists(file_, kMaxKeyFile);
      read && *read && util::is_valid_utf8(**read)) {
    const std::string_view key = util::trim_unicode(**read);
    if (!key.empty()) return std::string(key);
  }
  std::string key = util::uuid_v4();
  if (auto written = persist::write_store_file(file_, key, kMaxKeyFile, {.create_parent = false, .private_file = true});
      !written) {
    KLOG_WARN(kClientKeyTarget, "Failed to persist client key: {}", written.error().text());
  }
  return key;
}

}  // namespace kestro::rpc
