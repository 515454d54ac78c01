/*
 * Checks the queue records without an app: JSON text is parsed into a queue and compared member by
 * member, broken text must give an error that names the fault, and a written queue must read back
 * equal. Failures are checked from both ends, as a DownloadError with its text, code and status,
 * and as what a failed entry stores of it. The verify mode names and the start values of a
 * download handle are covered too. Several tests are tables, with a label or the input text
 * printed when a row fails.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/gamefiles/download_records.hpp"
#include "core/json/json.hpp"
#include "core/net/http_client.hpp"

namespace kestro::gamefiles {
namespace {

// An entry's members before and after the two optional ones.
constexpr const char* kHead =
    R"("gameUid": "vizoz", "installPath": "/games/Vizoz", "platform": "windows", "version": "1.2", )"
    R"("totalBytes": 100, "downloadedBytes": 40, "completedFragments": [], "isPaused": true)";
// The two times differ by 500, so a reader that swapped them would be caught by the check on
// updated_at.
constexpr const char* kTail = R"("startedAt": 1700000000000, "updatedAt": 1700000000500)";

std::string queue_with(const std::string& entry) { return R"({"downloads": {"vizoz": )" + entry + "}}"; }
// The comma after the middle part is left out when that part is empty, as JSON does not take two
// commas in a row. The retry count is in neither fixed part, so a caller that needs it passes it
// in the middle.
std::string entry_with(const std::string& middle) {
  return std::string("{") + kHead + ", " + middle + (middle.empty() ? "" : ", ") + kTail + "}";
}

// Leaving an optional member out and giving it as null must read the same. An unknown member is
// skipped both beside "downloads" and inside an entry.
TEST(DownloadQueueReading, OptionalMembersAndForms) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::uint64_t> max_speed;
    std::optional<std::string> last_error;
    std::uint32_t retries;
  };
  // 4294967295 is the largest value a 32-bit retry count holds. In the array form members go by
  // position, so speed limit, retry count and error text are elements 9 to 11 and the times 12 and
  // 13; the three trailing members are absent.
  const Case cases[] = {
      {"optional members left out", queue_with(entry_with(R"("retryCount": 0)")), std::nullopt, std::nullopt, 0},
      {"optional members null", queue_with(entry_with(R"("maxSpeedBytes": null, "retryCount": 2, "lastError": null)")),
       std::nullopt, std::nullopt, 2},
      {"all given", queue_with(entry_with(R"("maxSpeedBytes": 5, "retryCount": 4294967295, "lastError": "boom")")), 5,
       "boom", 4294967295u},
      {"unknown members",
       R"({"x": [1], "downloads": {"vizoz": )" + entry_with(R"("retryCount": 0, "other": {"a": 1})") + "}}",
       std::nullopt, std::nullopt, 0},
      {"array of 13",
       queue_with(
           R"(["vizoz", "/games/Vizoz", "windows", "1.2", 100, 40, [], true, 7, 1, "e", 1700000000000, 1700000000500])"),
       7, "e", 1},
  };
  for (const auto& c : cases) {
    auto q = json::parse<DownloadQueue>(c.text);
    ASSERT_TRUE(q) << c.what << ": " << q.error().text();
    ASSERT_EQ(q->downloads.size(), 1u) << c.what;
    const PersistedDownload& e = *q->downloads.find("vizoz");
    EXPECT_EQ(e.max_speed_bytes, c.max_speed) << c.what;
    EXPECT_EQ(e.last_error, c.last_error) << c.what;
    EXPECT_EQ(e.retry_count, c.retries) << c.what;
    EXPECT_EQ(e.install_path, "/games/Vizoz") << c.what;
    EXPECT_EQ(e.updated_at, 1700000000500u) << c.what;
  }
  auto empty = json::parse<DownloadQueue>(R"({"downloads": {}})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->downloads.empty());
}

TEST(DownloadQueueReading, ErrorsNameTheMemberOrRecord) {
  // The second of each pair is looked for anywhere in the error text. 4294967296 is one past the
  // largest u32. kHead already gives isPaused, so a second one fails as a duplicate even with null
  // as its value. The two last texts are well-formed apart from a byte order mark in front or
  // stray text behind, and both must be refused.
  const std::pair<std::string, const char*> cases[] = {
      {"{}", "missing field `downloads`"},
      {R"({"downloads": {}, "downloads": {}})", "duplicate field `downloads`"},
      {R"({"downloads": []})", "expected a map"},
      {"[]", "struct DownloadQueue with 1 element"},
      {"7", "struct DownloadQueue"},
      {queue_with("1"), "struct PersistedDownload"},
      // Eleven elements: the optional members cannot be left out of the array form (only the
      // trailing members added later, the failure's code and status and the placed bytes, default
      // when absent).
      {queue_with(R"(["vizoz", "/g", "windows", "1.2", 100, 40, [], true, 0, 1, null])"),
       "invalid length 11, expected struct PersistedDownload with 16 elements"},
      {queue_with(R"({"gameUid": "vizoz"})"), "missing field `installPath`"},
      {queue_with(std::string("{") + kHead +
                  R"(, "retryCount": 0, "startedAt": 1, "updatedAt": 2, "isPaused": false})"),
       "duplicate field `isPaused`"},
      {queue_with(entry_with(R"("retryCount": 4294967296)")), "expected u32"},
      {queue_with(entry_with(R"("retryCount": -1)")), "expected u32"},
      {queue_with(entry_with(R"("retryCount": 0, "maxSpeedBytes": 1.5)")), "expected u64"},
      {queue_with(entry_with(R"("retryCount": "0")")), "expected u32"},
      {queue_with(R"({"gameUid": "vizoz", "installPath": "/g", "platform": "w", "version": "1", "totalBytes": 1,
                      "downloadedBytes": 0, "isPaused": false, "retryCount": 0, "startedAt": 1, "updatedAt": 2})"),
       "missing field `completedFragments`"},
      {queue_with(entry_with(R"("retryCount": 0, "isPaused": null)")), "duplicate field `isPaused`"},
      {"\xEF\xBB\xBF{\"downloads\": {}}", ""},
      {R"({"downloads": {}} x)", ""},
  };
  for (const auto& [text, message] : cases) {
    auto q = json::parse<DownloadQueue>(text);
    ASSERT_FALSE(q) << text;
    EXPECT_NE(q.error().text().find(message), std::string::npos) << text << "\n" << q.error().text();
  }
}

TEST(DownloadQueueWriting, EveryMemberInOrderWithNulls) {
  // An empty queue still writes its "downloads" member, which the reader requires.
  EXPECT_EQ(json::to_pretty(DownloadQueue{}), "{\n  \"downloads\": {}\n}");

  DownloadQueue q;
  PersistedDownload e = new_persisted_download("vizoz", "/games/Vizoz", "windows", "1.2", std::nullopt);
  e.started_at = 1;
  e.updated_at = 1;
  q.downloads.insert_or_assign("vizoz", e);
  // The exact bytes of the file: DownloadQueueFile.WrittenWholeWithEveryMember.
  EXPECT_NE(json::to_pretty(q).find(R"("maxSpeedBytes": null,)"), std::string::npos);
  EXPECT_EQ(json::parse<DownloadQueue>(json::to_pretty(q)).value(), q);

  // Changes e alone, so q shows the failure only once e is inserted again. This one call takes
  // retry_count from 0 to 5, and updated_at moves past the 1 set above.
  mark_download_failed(e, DownloadError::http(net::HttpClientError::bad_status(404)));
  EXPECT_EQ(e.retry_count, 5u);
  EXPECT_EQ(e.last_error, "HTTP error: Invalid response: Status: 404 Not Found");
  EXPECT_EQ(e.last_error_code, "DOWNLOAD_HTTP_STATUS");
  EXPECT_EQ(e.last_error_status, 404);
  EXPECT_GT(e.updated_at, e.started_at);
  // The failure's code and status are read back, and left out of a file without a failure.
  q.downloads.insert_or_assign("vizoz", e);
  EXPECT_EQ(json::parse<DownloadQueue>(json::to_pretty(q)).value(), q);
  EXPECT_NE(json::to_pretty(q).find(R"("lastErrorStatus": 404)"), std::string::npos);
  q.downloads.insert_or_assign("vizoz",
                               new_persisted_download("vizoz", "/games/Vizoz", "windows", "1.2", std::nullopt));
  EXPECT_EQ(json::to_pretty(q).find("lastErrorCode"), std::string::npos);
}

// Only the exact lower-case names parse. The log name is the capitalised "Quick", a text the
// parser refuses, so the two spellings cannot stand in for each other.
TEST(VerifyModeText, ExactLowerCaseNames) {
  EXPECT_EQ(json::parse<VerifyMode>(R"("quick")").value(), VerifyMode::Quick);
  EXPECT_EQ(json::parse<VerifyMode>(R"("deep")").value(), VerifyMode::Deep);
  EXPECT_EQ(json::to_compact(VerifyMode::Deep), R"("deep")");
  for (const char* bad : {R"("Quick")", R"("DEEP")", R"("")"}) {
    auto m = json::parse<VerifyMode>(bad);
    ASSERT_FALSE(m) << bad;
    EXPECT_NE(m.error().text().find("expected `quick` or `deep`"), std::string::npos) << m.error().text();
  }
  EXPECT_EQ(verify_mode_log_name(VerifyMode::Quick), "Quick");
}

// The text is the log's and the English page's; the code and the status are what the page says in
// other languages, so a transport failure must not read as the server's answer or the other way.
TEST(DownloadErrorText, EveryVariantWithItsCode) {
  using net::HttpClientError;
  using net::TransportError;
  // Each kind carries the same text "x", so the displayed line is identical for kinds that differ,
  // and only the code shows how a kind was sorted.
  const auto transport = [](TransportError::Kind kind) {
    return DownloadError::http(HttpClientError::request(TransportError(kind, "x")));
  };
  struct Case {
    DownloadError error;
    const char* text;
    const char* code;
    // Rows that leave this out expect no status, which goes for all but the bad_status row.
    std::optional<int> status = std::nullopt;
  };
  // The code follows how the error was built, not its wording: bad_status(500) gives a status and
  // DOWNLOAD_HTTP_STATUS, while invalid_response with the text "Status: 404 Not Found" reads alike
  // yet yields plain DOWNLOAD_HTTP and no status. Connect, Timeout and Body count as network
  // failures, Decode does not. The disk-full row shows its phrase twice because the prefix goes
  // before a message that already begins with it.
  const Case cases[] = {
      {DownloadError::http("Request failed: timeout"), "HTTP error: Request failed: timeout", "DOWNLOAD_HTTP"},
      {DownloadError::http(HttpClientError::bad_status(500)),
       "HTTP error: Invalid response: Status: 500 Internal Server Error", "DOWNLOAD_HTTP_STATUS", 500},
      {DownloadError::http(HttpClientError::invalid_response("Status: 404 Not Found")),
       "HTTP error: Invalid response: Status: 404 Not Found", "DOWNLOAD_HTTP"},
      {transport(TransportError::Kind::Connect), "HTTP error: Request failed: x", "DOWNLOAD_NETWORK"},
      {transport(TransportError::Kind::Timeout), "HTTP error: Request failed: x", "DOWNLOAD_NETWORK"},
      {transport(TransportError::Kind::Body), "HTTP error: Request failed: x", "DOWNLOAD_NETWORK"},
      {transport(TransportError::Kind::Decode), "HTTP error: Request failed: x", "DOWNLOAD_HTTP"},
      {DownloadError::http(HttpClientError::security_violation("host")), "HTTP error: Security violation: host",
       "DOWNLOAD_HTTP"},
      {DownloadError::io("No such file or directory (os error 2)"), "IO error: No such file or directory (os error 2)",
       "DOWNLOAD_IO"},
      {DownloadError::hash_mismatch("aa", "bb"), "Hash mismatch: expected aa, got bb", "DOWNLOAD_HASH_MISMATCH"},
      {DownloadError::cancelled(), "Download cancelled", "DOWNLOAD_CANCELLED"},
      {DownloadError::paused(), "Download paused", "DOWNLOAD_PAUSED"},
      {DownloadError::already_in_progress(), "Download already in progress", "DOWNLOAD_IN_PROGRESS"},
      {DownloadError::not_found("vizoz"), "Download not found for game: vizoz", "DOWNLOAD_NOT_FOUND"},
      {DownloadError::insufficient_disk_space(1000, 10), "Insufficient disk space: need 1000 bytes, only 10 available",
       "DOWNLOAD_INSUFFICIENT_DISK_SPACE"},
      {DownloadError::disk_space_check_failed("Failed to get disk space for /x"),
       "Disk space check failed: Failed to get disk space for /x", "DOWNLOAD_DISK_SPACE_CHECK_FAILED"},
      {DownloadError::disk_full("Disk full during download - free up space and try again"),
       "Disk full during download: Disk full during download - free up space and try again", "DOWNLOAD_DISK_FULL"},
      {DownloadError::game_in_use("vizoz", catalog::GameUse::Verifying),
       "Cannot download vizoz while it is being verified", "DOWNLOAD_GAME_IN_USE"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.text);
    EXPECT_EQ(c.error.code().name, c.code) << c.text;
    EXPECT_EQ(c.error.http_status(), c.status) << c.text;
  }
}

// A concurrency of 0 is raised to 1. A speed limit of 0 means the same as none: no limiter is
// made, so code using the handle has to expect a null pointer.
TEST(DownloadHandleRecord, StartValuesAndTheLastErrorLock) {
  const DownloadHandle unlimited("vizoz", 0, std::nullopt);
  EXPECT_EQ(unlimited.concurrency, 1u);
  EXPECT_EQ(unlimited.limiter, nullptr);
  EXPECT_EQ(DownloadHandle("vizoz", 4, 0).limiter, nullptr);

  DownloadHandle limited("vizoz", 4, 2048);
  EXPECT_EQ(limited.concurrency, 4u);
  ASSERT_NE(limited.limiter, nullptr);
  // All 2048 tokens are there from the start, as many as the rate.
  EXPECT_EQ(limited.limiter->rate, 2048.0);
  EXPECT_EQ(limited.limiter->tokens, 2048.0);

  EXPECT_EQ(limited.try_last_error(), std::nullopt);
  // Setting takes text, code and status together and returns whether it was stored; reading gives
  // back the text alone. Before the first set there is none.
  EXPECT_TRUE(limited.try_set_last_error(AttemptError{"Retry 1/5: boom", "DOWNLOAD_HTTP", std::nullopt}));
  EXPECT_EQ(limited.try_last_error(), "Retry 1/5: boom");
}

}  // namespace
}  // namespace kestro::gamefiles
