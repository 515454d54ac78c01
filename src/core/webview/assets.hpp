#pragma once

// The web UI's files, embedded in the executable at build time, and the rule by which a request
// of the page finds its file. The table is read-only and needs no locking; a lookup copies
// nothing.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestro::webview {

struct EmbeddedFile {
  // The file's path in the built UI with a leading "/" ("/index.html").
  std::string_view path;
  std::span<const unsigned char> data;
};

using AssetTable = std::span<const EmbeddedFile>;

// The table generated from the UI's build output (or our placeholder page). It is defined by the
// generated library `kestro_web_assets`, which only the desktop executable, its benchmarks and
// the asset tests link.
AssetTable embedded_web_assets() noexcept;

struct AssetHit {
  const EmbeddedFile* file = nullptr;
  std::string_view content_type;
};

// The file for the path part of a request URL: a trailing "/" is removed and percent-escapes
// decoded; an empty path is "/index.html". A path that is not in the table tries the path with
// ".html", then with "/index.html", then "/index.html" itself. None only when the table has no
// "/index.html" either.
std::optional<AssetHit> find_asset(AssetTable table, std::string_view url_path);

// The content type for a file name, by its extension; "application/octet-stream" when unknown.
std::string_view content_type_for(std::string_view name) noexcept;

// Decodes %XX escapes; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace kestro::webview
