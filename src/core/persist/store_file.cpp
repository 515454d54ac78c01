#include "core/persist/store_file.hpp"

#include <cerrno>

#include "core/persist/atomic_file.hpp"
#include "core/util/utf8.hpp"

namespace kestro::persist {

Expected<std::optional<std::string>, PersistError> read_store_text(const std::filesystem::path& path,
                                                                   std::uint64_t max_bytes) {
  auto text = read_file_if_exists(path, max_bytes);
  if (!text) {
    // A file where a folder of the path should be, or a link loop: nothing there can be examined,
    // so there is no store yet.
    const int code = text.error().os_code();
    if (code == ENOTDIR || code == ELOOP) return std::optional<std::string>();
    return unexpected(PersistError(text.error()));
  }
  if (*text && !util::is_valid_utf8(**text)) {
    return unexpected(PersistError(util::IoError::custom("stream did not contain valid UTF-8")));
  }
  return std::move(*text);
}

void note_kept_aside(std::optional<std::filesystem::path>& kept_aside, std::optional<util::IoError>& aside_error,
                     const std::filesystem::path& path, std::string_view aside_tag) {
  auto aside = keep_file_aside(path, aside_tag);
  if (aside) {
    kept_aside = std::move(*aside);
  } else if (!aside.error().is_not_found()) {
    aside_error = aside.error();
  }
}

}  // namespace kestro::persist
