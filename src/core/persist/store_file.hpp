#pragma once

// Every JSON store is read one way: `read_store_text` (a size cap, a missing file is no store
// yet, the text must be UTF-8) and then its record's codec (`read_store`). Stores loaded whole at
// start-up whose unusable file is renamed aside, so that nothing saved later replaces what the
// user had, use `load_store_file`.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "core/persist/persist_error.hpp"
#include "core/util/expected.hpp"
#include "core/util/io_error.hpp"

namespace kestro::persist {

template <class Record>
struct StoreLoad {
  std::optional<Record> record;                     // none: no file, or it failed
  std::optional<PersistError> error;                // the file is there but cannot be used
  std::optional<std::filesystem::path> kept_aside;  // where the unusable file went
  std::optional<util::IoError> aside_error;         // it could not be moved: still in place
};

// The text of a store file, none when there is none (also when a file stands where a folder of
// the path should be, or the path is a link loop). Content that is not UTF-8 is an IO error.
Expected<std::optional<std::string>, PersistError> read_store_text(const std::filesystem::path& path,
                                                                   std::uint64_t max_bytes);

// Moves an unusable store file aside ("<file>.<tag>-<unix seconds>") and notes where it went, or
// why it could not be moved (a file that vanished meanwhile notes neither).
void note_kept_aside(std::optional<std::filesystem::path>& kept_aside, std::optional<util::IoError>& aside_error,
                     const std::filesystem::path& path, std::string_view aside_tag);

// The store's record, none when there is no file yet.
template <class Record>
Expected<std::optional<Record>, PersistError> read_store(const std::filesystem::path& path, std::uint64_t max_bytes) {
  auto text = read_store_text(path, max_bytes);
  if (!text) return unexpected(std::move(text.error()));
  if (!*text) return std::optional<Record>();
  auto parsed = json::parse<Record>(**text);
  if (!parsed) return unexpected(PersistError(parsed.error()));
  return std::optional<Record>(std::move(*parsed));
}

template <class Record>
StoreLoad<Record> load_store_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                  std::string_view aside_tag) {
  StoreLoad<Record> out;
  auto read = read_store<Record>(path, max_bytes);
  if (read) {
    out.record = std::move(*read);
    return out;
  }
  out.error = std::move(read.error());
  note_kept_aside(out.kept_aside, out.aside_error, path, aside_tag);
  return out;
}

}  // namespace kestro::persist
