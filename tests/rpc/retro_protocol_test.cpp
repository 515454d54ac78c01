/*
 * Checks the two steps that turn a byte stream into a retro request. RetroFramer collects appended
 * reads and hands out each NUL-ended piece, and parse_retro_request then splits one such piece
 * into a command and its arguments. The steps are tested apart, so the parser's cases carry no
 * NUL.
 */
#include <gtest/gtest.h>

#include "core/rpc/retro_protocol.hpp"

namespace kestro::rpc {
namespace {

// Takes requests until next() has none; an unfinished tail stays in the framer for later appends.
std::vector<std::string> drain(RetroFramer& framer) {
  std::vector<std::string> out;
  while (auto r = framer.next()) out.push_back(*r);
  return out;
}

TEST(RetroFramer, RequestsAreCutAtTheirNulWhateverTheReadsCarry) {
  RetroFramer joined;
  // The explicit length keeps the NULs, where a plain literal would end at the first: 7 + 1 + 12 +
  // 1 = 21 bytes.
  joined.append(std::string("connect\0getClientKey\0", 21));
  EXPECT_EQ(drain(joined), (std::vector<std::string>{"connect", "getClientKey"}));
  EXPECT_EQ(joined.pending(), 0u);

  RetroFramer split;
  split.append("auth_get");
  EXPECT_TRUE(drain(split).empty());
  split.append(std::string("GameToken abc\0conn", 18));
  EXPECT_EQ(drain(split), std::vector<std::string>{"auth_getGameToken abc"});
  // The 18 bytes complete the first request and leave "conn", 4 bytes, pending.
  EXPECT_EQ(split.pending(), 4u);
  split.append(std::string("ect\0", 4));
  EXPECT_EQ(drain(split), std::vector<std::string>{"connect"});
}

TEST(RetroFramer, TooMuchWithoutANulOverflows) {
  RetroFramer framer;
  // Exactly kMaxPending bytes are still accepted; the single byte appended next crosses the limit.
  framer.append(std::string(RetroFramer::kMaxPending, 'x'));
  drain(framer);
  EXPECT_FALSE(framer.overflowed());
  framer.append("x");
  drain(framer);
  EXPECT_TRUE(framer.overflowed());
  // Ended requests do not count towards the limit.
  RetroFramer many;
  for (int i = 0; i < 100; ++i) many.append(std::string(1000, 'y') + std::string(1, '\0'));
  EXPECT_EQ(drain(many).size(), 100u);
  EXPECT_FALSE(many.overflowed());
}

TEST(RetroRequest, IsDecodedTrimmedAndSplitAtUnicodeWhiteSpace) {
  struct Case {
    std::string raw;
    std::optional<std::vector<std::string>> words;  // command first
  };
  const std::vector<Case> cases{
      {"connect", std::vector<std::string>{"connect"}},
      {"  auth_getGameToken \t abc  def\r\n", std::vector<std::string>{"auth_getGameToken", "abc", "def"}},
      // U+3000 and U+00A0 separate words; U+200B (zero width space) is no white space.
      {"auth_getGameToken\xe3\x80\x80"
       "abc\xc2\xa0"
       "d\xe2\x80\x8b"
       "e",
       std::vector<std::string>{"auth_getGameToken", "abc",
                                "d\xe2\x80\x8b"
                                "e"}},
      {"   ", std::nullopt},
      {"", std::nullopt},
      // Invalid UTF-8 becomes U+FFFD, and the command keeps its case.
      {"CONNECT \xff", std::vector<std::string>{"CONNECT", "\xef\xbf\xbd"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const auto request = parse_retro_request(c.raw);
    // Both must agree before either is dereferenced below; nullopt means no request at all.
    ASSERT_EQ(request.has_value(), c.words.has_value());
    if (!request) continue;
    std::vector<std::string> words{request->command};
    words.insert(words.end(), request->args.begin(), request->args.end());
    EXPECT_EQ(words, *c.words);
  }
}

}  // namespace
}  // namespace kestro::rpc
