#include "support/sandbox.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/util/known_folders.hpp"
#include "core/util/uuid.hpp"
#include "support/loopback_server.hpp"

namespace kestro::test {

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void ScopedEnv::remember(const std::string& name) {
  if (saved_.count(name)) return;
  const char* v = std::getenv(name.c_str());
  saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

Sandbox::Sandbox() {
  root_ = util::temp_dir() / ("kestro-test-" + util::uuid_v4());
  std::filesystem::create_directories(root_ / "home");
  env_.set("HOME", (root_ / "home").string());
  env_.set("XDG_CONFIG_HOME", (root_ / "roaming").string());
  env_.set("XDG_DATA_HOME", (root_ / "local").string());
  env_.set("KESTRO_LAUNCHER_CONFIG_DIR", config_dir().string());
  env_.set("KESTRO_LAUNCHER_DATA_DIR", data_dir().string());
  env_.set("KESTRO_LOG_DIR", (root_ / "logs").string());
  // The update check at start must not reach out of the machine: by default it finds nothing
  // listening (tests of the updater point it at a feed of their own).
  env_.set("KESTRO_LAUNCHER_UPDATE_URL", "https://127.0.0.1:9/launcher/update.json");
  repository_ = std::make_unique<LoopbackServer>();
  repository_->route("GET", "/vaziza.json", Reply::json(200, R"({"version":1,"name":"main","games":{}})"));
  repository_->route("GET", "/api/auth/pre-release", Reply::with_status(204));
  env_.set("KESTRO_LAUNCHER_VAZIZA_URL", repository_->url("/vaziza.json"));
  env_.set("KESTRO_LAUNCHER_PRERELEASE_URL", repository_->url("/api/auth/pre-release"));
  env_.set("KESTRO_LAUNCHER_HTTP_ALLOW_INSECURE", "1");
  env_.set("KESTRO_LAUNCHER_HTTP_ALLOWED_HOSTS", "127.0.0.1");
  env_.set("KESTRO_LAUNCHER_GAMES_REFRESH_INTERVAL_MS", "3600000");
  // The per-user runtime folder holds the launcher's single-instance socket: each sandbox has its
  // own, so launchers of parallel tests never hand over to each other.
  std::filesystem::create_directories(runtime_dir());
  std::filesystem::permissions(runtime_dir(), std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  env_.set("XDG_RUNTIME_DIR", runtime_dir().string());
}

Sandbox::~Sandbox() {
  std::error_code ec;
  std::filesystem::permissions(root_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(root_, ec);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace kestro::test
