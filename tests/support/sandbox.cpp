#include "support/sandbox.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "core/util/folder_walk.hpp"
#include "core/util/known_folders.hpp"
#include "core/util/uuid.hpp"
#include "support/loopback_server.hpp"

namespace kestro::test {

namespace {

// The environment arrays and entries published here, kept for the process's life: a thread of the
// core may still be walking an array that was replaced (the HTTP client reads the proxy variables,
// the folders are read from the environment at every call).
struct PublishedEnvironment {
  std::mutex mu;
  std::vector<std::unique_ptr<char*[]>> arrays;
  std::vector<std::unique_ptr<char[]>> entries;
};

PublishedEnvironment& published() {
  static PublishedEnvironment* const kept = new PublishedEnvironment;  // never destroyed: see above
  return *kept;
}

// Sets (or, without a value, removes) one variable by publishing a whole new array. The C
// library's setenv grows the array it made last with realloc, freeing the old one under a getenv
// that another thread runs at that moment; its unsetenv shifts the entries in place, so a
// concurrent getenv may miss a variable that is there. Each test runs the core's threads beside
// the changes it makes, so neither is used here.
void publish(const std::string& name, const std::optional<std::string>& value) {
  PublishedEnvironment& env = published();
  std::lock_guard lock(env.mu);
  std::vector<char*> next;
  const std::string prefix = name + "=";
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, prefix.data(), prefix.size()) != 0) next.push_back(*e);
  }
  if (value) {
    const std::string entry = prefix + *value;
    auto copy = std::make_unique<char[]>(entry.size() + 1);
    std::memcpy(copy.get(), entry.c_str(), entry.size() + 1);
    next.push_back(copy.get());
    env.entries.push_back(std::move(copy));
  }
  next.push_back(nullptr);
  auto array = std::make_unique<char*[]>(next.size());
  std::copy(next.begin(), next.end(), array.get());
  __atomic_store_n(&environ, array.get(), __ATOMIC_RELEASE);
  env.arrays.push_back(std::move(array));
}

}  // namespace

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) publish(name, value);
}

void ScopedEnv::remember(const std::string& name) {
  if (saved_.count(name)) return;
  const char* v = std::getenv(name.c_str());
  saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  publish(name, value);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  publish(name, std::nullopt);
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
  // The launcher's own removal first: it takes a tree of any depth, where remove_all needs a
  // descriptor per level.
  if (!util::remove_tree(root_)) std::filesystem::remove_all(root_, ec);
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
