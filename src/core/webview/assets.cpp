/*
 * Finds the embedded file that answers a URL path. find_asset turns the path into a table key,
 * looks for an exact match and then tries its fallbacks in order. The hit points into the caller's
 * table, and its content type comes from the file found, not from the path asked for.
 */
#include "core/webview/assets.hpp"

#include <array>
#include <utility>

#include "core/log/log.hpp"
#include "core/util/env.hpp"

namespace kestro::webview {

namespace {

constexpr std::string_view kAssetsTarget = "webview_shell::assets";

const EmbeddedFile* find_exact(AssetTable table, std::string_view key) {
  for (const auto& f : table) {
    if (f.path == key) return &f;
  }
  return nullptr;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must be present: "%41" has i + 2 = 2 below size 3 and gives "A", while "%4" is
    // kept.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Decoded output is not decoded again, so "%2541" becomes "%41".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string_view content_type_for(std::string_view name) noexcept {
  // The size must equal the number of entries: a larger one would leave empty pairs, and a name
  // ending in a dot would match one.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes = {{
      {"html", "text/html"},  {"htm", "text/html"},         {"js", "text/javascript"},   {"mjs", "text/javascript"},
      {"css", "text/css"},    {"json", "application/json"}, {"map", "application/json"}, {"svg", "image/svg+xml"},
      {"png", "image/png"},   {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},      {"gif", "image/gif"},
      {"webp", "image/webp"}, {"avif", "image/avif"},       {"ico", "image/x-icon"},     {"bmp", "image/bmp"},
      {"woff", "font/woff"},  {"woff2", "font/woff2"},      {"ttf", "font/ttf"},         {"otf", "font/otf"},
      {"txt", "text/plain"},  {"wasm", "application/wasm"},
  }};
  const auto slash = name.rfind('/');
  // Dots in folder names do not count, so "/v1.2/readme" has no extension.
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string ext = util::ascii_lower(base.substr(dot + 1));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

std::optional<AssetHit> find_asset(AssetTable table, std::string_view url_path) {
  std::string_view trimmed = url_path;
  // Only one slash goes, and before decoding, so an escaped "%2F" at the end stays.
  if (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  std::string path = percent_decode(trimmed);
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";
  const std::string key = "/" + path;

  const auto hit = [](const EmbeddedFile* f) { return AssetHit{f, content_type_for(f->path)}; };
  if (const auto* f = find_exact(table, key)) return hit(f);
  // For "/settings" this tries "/settings.html", "/settings/index.html" and "/index.html", so an
  // unknown route still gets the start page.
  for (const std::string& fallback : {key + ".html", key + "/index.html", std::string("/index.html")}) {
    if (const auto* f = find_exact(table, fallback)) {
      KLOG_DEBUG(kAssetsTarget, "Asset {} not found, answering with {}", key, fallback);
      return hit(f);
    }
  }
  return std::nullopt;
}

}  // namespace kestro::webview
