#pragma once

// The client key that retro games ask for: one random UUID kept in the file "clientKey" of the
// folder "kestro" under the roaming application-data folder (the temporary folder when that
// cannot be resolved), so that every game and every launch gets the same key.

#include <filesystem>
#include <mutex>
#include <string>

namespace kestro::rpc {

class ClientKeyStore {
 public:
  // The file as given by the known folders.
  ClientKeyStore();
  explicit ClientKeyStore(std::filesystem::path file) : file_(std::move(file)) {}

  const std::filesystem::path& file() const noexcept { return file_; }

  // The stored key (the file's text without surrounding white space), or a new one written to
  // the file when there is none. A failure to store it is logged and the new key answered all
  // the same. Connections asking at the same time get the same key.
  std::string get_or_create();

 private:
  std::filesystem::path file_;
  std::mutex mu_;
};

}  // namespace kestro::rpc
