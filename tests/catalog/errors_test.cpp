/*
 * Pins the exact text of the repository and asset errors, and checks that an IO error wrapped in
 * one can still be reached with its code. Errors of the HTTP, IO and JSON layers convert into both
 * or either type and gain a prefix naming their layer.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "core/catalog/errors.hpp"
#include "core/net/http_client.hpp"

namespace kestro::catalog {
namespace {

TEST(CatalogErrors, DisplayTexts) {
  // The first three entries are lower-layer errors converted implicitly as the pairs are built. An
  // IO error made with a message shows that message alone, without an os error number.
  const std::pair<RepositoryError, const char*> repository[] = {
      {net::HttpClientError::max_retries_exceeded(), "HTTP error: Max retries exceeded"},
      {not_found("Game not found"), "IO error: Game not found"},
      {json::Error("missing field `x`"), "JSON error: missing field `x`"},
      {RepositoryError::parse("bad"), "Parse error: bad"},
      {RepositoryError::data_dir_not_found(), "Data directory not found"},
      {RepositoryError::offline_no_cache(), "Offline mode enabled but no cached vaziza data available"},
      {RepositoryError::state_not_initialized(), "State not initialized"},
  };
  for (const auto& [error, text] : repository) EXPECT_EQ(error.display(), text);

  // from_errno, by contrast, shows the system's text and the number, here 2 for ENOENT. The sizes
  // are printed as plain byte counts, neither rounded nor scaled.
  const std::pair<AssetsError, const char*> assets[] = {
      {net::HttpClientError::invalid_response("empty"), "HTTP error: Invalid response: empty"},
      {util::IoError::from_errno(ENOENT), "IO error: No such file or directory (os error 2)"},
      {AssetsError::data_dir_not_found(), "Data directory not found"},
      {AssetsError::invalid_hash(), "Invalid hash"},
      {AssetsError::invalid_archive_path("../x"), "Invalid archive entry path: ../x"},
      {AssetsError::entry_too_large(26214401), "Archive entry too large: 26214401 bytes"},
      {AssetsError::archive_too_large(104857601), "Archive exceeds max size: 104857601 bytes"},
      {AssetsError::invalid_release_info("displayName is required"), "Invalid release info: displayName is required"},
      {AssetsError::hash_mismatch("aa", "bb"), "Asset hash mismatch: expected aa, got bb"},
      {AssetsError::task_join("panicked"), "Task join error: panicked"},
      {AssetsError::offline_no_cache(), "Offline mode enabled but no cached assets available"},
  };
  for (const auto& [error, text] : assets) EXPECT_EQ(error.display(), text);

  // Wrapping must not lose the cause: callers can still tell a missing item from a bad argument.
  EXPECT_TRUE(RepositoryError(not_found("Game not found")).io()->is_not_found());
  EXPECT_EQ(RepositoryError(invalid_input("Install path is empty")).io()->os_code(), EINVAL);
}

}  // namespace
}  // namespace kestro::catalog
