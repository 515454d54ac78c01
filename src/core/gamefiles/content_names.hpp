#pragma once

// The names that release manifests give to content: the hashes of files and packs, and the
// paths of files relative to an install folder. Every reader of manifest data checks them here,
// before any path or URL is built from them.

#include <span>
#include <string>
#include <string_view>

namespace kestro::gamefiles {

// Exactly 40 lower-case hexadecimal digits (a SHA-1 digest as the content host names objects).
bool is_content_hash(std::string_view text) noexcept;

// Brings a hash read from outside into the form above: capitals become lower case, so a hash a
// publisher wrote in capitals still matches the digest computed from the bytes. False (the text
// left as it was) for anything that is not 40 hexadecimal digits.
bool normalize_content_hash(std::string& text) noexcept;
bool normalize_content_hash(std::span<char> text) noexcept;

// Brings a file's relative path into the form used under an install folder: every "\" becomes
// "/". False for a path that is empty, absolute, starts with a drive ("C:"), or has a ".."
// component, or holds a NUL: such a name could leave the install folder.
bool normalize_manifest_path(std::string& path) noexcept;

}  // namespace kestro::gamefiles
