/*
 * Tests opening files for the page by URL path, limited to the data directory. Each request is
 * built from a file path, percent-encoded whole, and the result is either an open descriptor with
 * a size or an error with an HTTP status. The fixture lays out a fresh sandbox for each test, with
 * links that stay inside the directory and links that lead out of it.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "core/webview/local_files.hpp"
#include "support/sandbox.hpp"

namespace kestro::webview {
namespace {

namespace fs = std::filesystem;

// The URL path the page makes for a file path: the path encoded whole after "/".
std::string url_path(const fs::path& p) {
  std::string out = "/";
  // The bytes are taken as unsigned because std::isalnum is undefined for negative values. A slash
  // is encoded too: "/d/a" becomes "/%2Fd%2Fa".
  for (unsigned char c : p.string()) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string read_all(int fd) {
  std::string out;
  char buf[256];
  // Stops at the end of the file and also on a read error, which then shows up as short content in
  // the comparison.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Both secret.txt and the target of "up" lie above the data directory, while "alias.png" points to
// a file within it. The links thus differ only in where they lead.
class LocalFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    data = sandbox.data_dir();
    fs::create_directories(data / "repositories" / "g" / "data");
    test::write_file(data / "repositories" / "g" / "data" / "logo.png", "logo bytes");
    test::write_file(sandbox.root() / "secret.txt", "secret");
    fs::create_symlink(sandbox.root() / "secret.txt", data / "leak.png");
    fs::create_symlink(data / "repositories" / "g" / "data" / "logo.png", data / "alias.png");
    fs::create_directory_symlink(sandbox.root(), data / "up");
  }
  test::Sandbox sandbox;
  fs::path data;
};

TEST_F(LocalFiles, ServesRegularFilesInsideTheDataDirectory) {
  // A link is accepted as long as its target is inside, and it yields the target's 10 bytes.
  for (const fs::path& p : {data / "repositories" / "g" / "data" / "logo.png", data / "alias.png"}) {
    auto file = open_local_file(url_path(p), data);
    ASSERT_TRUE(file) << p << ": " << file.error().message;
    EXPECT_EQ(file->size(), 10u);
    EXPECT_EQ(read_all(file->fd()), "logo bytes");
  }
  // A plain path part (slashes left as they are) works too.
  EXPECT_TRUE(open_local_file("/" + (data / "alias.png").string(), data));
}

TEST_F(LocalFiles, RefusesWhatLiesOutsideOrClimbsOut) {
  struct Case {
    std::string path;
    int status;
  };
  // Anything outside gets 403 even if it does not exist, as with the /etc path; 404 is kept for
  // paths inside that name no regular file. A ".." is refused wherever it would lead.
  const Case cases[] = {
      {url_path(sandbox.root() / "secret.txt"), 403},                       // outside
      {url_path(data / "repositories" / ".." / ".." / "secret.txt"), 403},  // ".."
      {"/" + (data / "repositories/g/../g/data/logo.png").string(), 403},   // ".." even inside
      {url_path(data / "leak.png"), 403},                                   // a link leading out
      {url_path(data / "up" / "secret.txt"), 403},                          // a folder link leading out
      {url_path(fs::path("repositories/g/data/logo.png")), 403},            // not absolute
      {"/", 403},
      {url_path(data / "repositories" / "g" / "data" / "missing.png"), 404},
      {url_path(data / "repositories"), 404},  // a folder
      {url_path("/etc/missing-nowhere"), 403},
  };
  for (const auto& c : cases) {
    auto file = open_local_file(c.path, data);
    ASSERT_FALSE(file) << c.path;
    EXPECT_EQ(file.error().status(), c.status) << c.path << ": " << file.error().message;
  }
  // Without a data directory nothing counts as inside, so even a path that was served before is
  // refused.
  auto none = open_local_file(url_path(data / "alias.png"), std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().status(), 403);
}

}  // namespace
}  // namespace kestro::webview
