#pragma once

// Installing a verified package: the launcher program is taken out of the package and put in
// place of the installed one so that a crash at any moment leaves either the old program or the
// new one; the old one stays beside it as "<name>.backup". And the package download_update
// verified, kept in a private temporary folder until install_update takes it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/util/expected.hpp"

namespace kestro::updater {

// The file name of the launcher program, in packages and on disk.
inline constexpr std::string_view kLauncherProgram = "kestro-launcher";
// The most a package may hold; it is kept in memory while it is checked.
inline constexpr std::uint64_t kMaxPackageBytes = 512ull << 20;

// The program inside a package (a .tar.gz whose entry "kestro-launcher" is a regular file).
Expected<std::string, std::string> program_from_package(std::string_view package);

// Writes `program` beside `target` (which must exist), flushes it, keeps the old program as
// "<target>.backup" and renames the new one over `target`. A link to the program is followed.
Expected<void, std::string> replace_program(const std::filesystem::path& target, std::string_view program);

// The program an install replaces: "kestro-launcher" in the running program's folder.
std::filesystem::path default_install_target();

// Removes what updates killed mid-way left behind: the new program's temporary beside `program`
// (".kestro-launcher.update-XXXXXX", once no install can still be writing it) and the package
// folders in the temporary folder whose process is gone (each folder is named after the process
// that keeps it; those of this process still in use stay). Folders of other users are left.
void sweep_update_leftovers(const std::filesystem::path& program);

class KeptPackage {
 public:
  // Writes the package into a new private folder in the temporary folder.
  static Expected<std::shared_ptr<const KeptPackage>, std::string> keep(std::string_view package, std::string version,
                                                                        std::string signature);
  KeptPackage(const KeptPackage&) = delete;
  KeptPackage& operator=(const KeptPackage&) = delete;
  // Removes the file and its folder.
  ~KeptPackage();

  const std::string& version() const noexcept { return version_; }
  const std::string& signature() const noexcept { return signature_; }
  // The package as it is on disk now; the caller checks its signature again.
  Expected<std::string, std::string> read() const;

 private:
  KeptPackage(std::filesystem::path dir, std::string version, std::string signature)
      : dir_(std::move(dir)), version_(std::move(version)), signature_(std::move(signature)) {}

  std::filesystem::path dir_;
  std::string version_;
  std::string signature_;
};

}  // namespace kestro::updater
