/*
 * Tests how a request path is turned into an embedded file and a content type, first on a small
 * table made here and then on the table built into the executable. The small table makes each
 * fallback visible, since every entry has its own path. The last test compares the real table with
 * the UI build folder on disk, so that folder must exist when the tests run.
 */
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <set>
#include <string>

#include "core/webview/assets.hpp"
#include "support/build_paths.hpp"
#include "support/sandbox.hpp"

namespace kestro::webview {
namespace {

namespace fs = std::filesystem;

constexpr unsigned char kIndex[] = "<!doctype html>";
constexpr unsigned char kCss[] = "body{}";
constexpr unsigned char kAbout[] = "about";
constexpr unsigned char kDocs[] = "docs";
constexpr unsigned char kSpaced[] = "spaced";

// N counts the terminating zero of the literal, which is no part of the file: "body{}" is an array
// of 7 but gives a span of 6. The span only points at the array, so the arrays must outlive the
// table; they do, being static.
template <std::size_t N>
std::span<const unsigned char> bytes(const unsigned char (&s)[N]) {
  return {s, N - 1};
}

const std::array<EmbeddedFile, 5> kTable{{
    {"/index.html", bytes(kIndex)},
    {"/assets/index-82aZYQU8.css", bytes(kCss)},
    {"/about.html", bytes(kAbout)},
    {"/docs/index.html", bytes(kDocs)},
    {"/a b.txt", bytes(kSpaced)},
}};

TEST(AssetLookup, PathsFindTheirFileOrFallBackToTheEntryDocument) {
  struct Case {
    const char* request;
    const char* file;
    const char* type;
  };
  // Besides exact matches, "/about" finds a file by adding ".html", "/docs/" finds the index in
  // that folder, and "%20" is decoded before the lookup. The content type follows the file found,
  // not the request: the missing ".js" is answered as text/html.
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/library", "/index.html", "text/html"},  // no such file: the entry document
      {"/assets/missing.js", "/index.html", "text/html"},
      {"/assets/index-82aZYQU8.css", "/assets/index-82aZYQU8.css", "text/css"},
      {"/about", "/about.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/a%20b.txt", "/a b.txt", "text/plain"},
  };
  for (const auto& c : cases) {
    const auto hit = find_asset(kTable, c.request);
    ASSERT_TRUE(hit) << c.request;
    EXPECT_EQ(hit->file->path, c.file) << c.request;
    EXPECT_EQ(hit->content_type, c.type) << c.request;
  }
  // With no entry document in the table there is nothing to fall back to, so the lookup fails.
  const std::array<EmbeddedFile, 1> no_entry{{{"/app.js", bytes(kCss)}}};
  EXPECT_FALSE(find_asset(no_entry, "/library"));
}

TEST(AssetLookup, ContentTypesByExtension) {
  // The extension is matched without regard to case, and a dot in a folder name does not start
  // one: "/dir.v2/file" gets the default type.
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-s5GzYpeA.js", "text/javascript"},
      {"/x.CSS", "text/css"},
      {"/favicon.svg", "image/svg+xml"},
      {"/kestro-launcher-logo.png", "image/png"},
      {"/kestro-launcher-logo.ico", "image/x-icon"},
      {"/f.woff2", "font/woff2"},
      {"/README", "application/octet-stream"},
      {"/dir.v2/file", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(content_type_for(name), type) << name;
}

TEST(AssetLookup, PercentDecodingKeepsBrokenEscapes) {
  EXPECT_EQ(percent_decode("%2Fhome%2Fa%20b"), "/home/a b");
  EXPECT_EQ(percent_decode("100%"), "100%");
  // "%zz" has no hex digits and "%4" is one digit short, so both stay as written.
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
}

// The table built into the executable holds every file of the UI's build output, byte for byte.
TEST(EmbeddedAssets, EveryBuiltFileIsEmbeddedWithItsBytes) {
  const AssetTable table = embedded_web_assets();
  const fs::path dir = test::web_assets_dir();
  std::set<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) on_disk.insert("/" + fs::relative(entry.path(), dir).generic_string());
  }
  std::set<std::string> embedded;
  for (const auto& f : table) {
    embedded.insert(std::string(f.path));
    // The leading slash has to go: joining an absolute path to dir would discard dir.
    const std::string built = test::read_file(dir / std::string(f.path.substr(1)));
    EXPECT_EQ(std::string(f.data.begin(), f.data.end()), built) << f.path;
  }
  // The loop above visits embedded files only; comparing the sets also catches a built file that
  // was left out of the table.
  EXPECT_EQ(embedded, on_disk);
  const auto entry = find_asset(table, "/");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->file->path, "/index.html");
}

}  // namespace
}  // namespace kestro::webview
