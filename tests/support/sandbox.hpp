#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace kestro::test {

class LoopbackServer;

// Sets environment variables for one test and puts back what was there before. Safe beside
// threads that read the environment meanwhile (the core's, while a test changes a variable).
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh folder for one test, removed afterwards, with the launcher's folders pointed into it:
// home, the roaming and local folders, the configuration and data folders, the log folder and
// the per-user runtime folder.
//
// A launcher started in it finds an empty content repository on a loopback server (plain HTTP
// to 127.0.0.1 allowed), so its start-up load of the game list succeeds quietly instead of
// warning beside every test; the background refresh waits an hour, so it never replaces a list
// a test has set. Tests of the catalogue point the repository variables at a server of their own.
class Sandbox {
 public:
  Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  ~Sandbox();

  const std::filesystem::path& root() const noexcept { return root_; }
  std::filesystem::path config_dir() const { return root_ / "config"; }
  std::filesystem::path data_dir() const { return root_ / "data"; }
  std::filesystem::path runtime_dir() const { return root_ / "run"; }
  ScopedEnv& env() noexcept { return env_; }

 private:
  std::filesystem::path root_;
  std::unique_ptr<LoopbackServer> repository_;
  ScopedEnv env_;
};

// Reads a whole file; throws when it cannot.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace kestro::test
