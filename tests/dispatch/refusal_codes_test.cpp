#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/dispatch/refusal_codes.hpp"
#include "core/dispatch/rejection.hpp"
#include "support/build_paths.hpp"
#include "support/sandbox.hpp"

namespace kestro::dispatch {
namespace refusal_codes_test {
namespace {

namespace fs = std::filesystem;

fs::path source(const char* relative) { return fs::path(test::source_dir()) / relative; }

// A code's own text, filled in as the handlers send it; a code whose message parts several texts
// has none of its own (refusal<> refuses it when compiled).
static_assert(codes::kLocationExists.single_text());
static_assert(!codes::kGameBusy.single_text());

TEST(RefusalCodes, ARejectionCarriesItsCodeAndItsTextFilledIn) {
  EXPECT_EQ(refusal<codes::kGameNotFound>("vizoz"), (Rejection{"GAME_NOT_FOUND", "Game not found: vizoz"}));
  EXPECT_EQ(refusal<codes::kLocationLast>(), (Rejection{"LOCATION_LAST", "Cannot remove the last install location"}));
  EXPECT_EQ(refusal(codes::kMoveFailed, "IO error: gone"), (Rejection{"MOVE_FAILED", "IO error: gone"}));
}

// Each code once in the list, and every code the header declares is in it (a constant left out of
// the list would be missing from the docs and from the page).
TEST(RefusalCodes, TheListHoldsEveryDeclaredCodeOnce) {
  std::set<std::string> listed;
  for (const RefusalCode& code : kRefusalCodes) {
    EXPECT_TRUE(listed.insert(std::string(code.name)).second) << "listed twice: " << code.name;
    EXPECT_FALSE(code.message.empty()) << code.name;
  }
  const std::string header = test::read_file(source("src/core/dispatch/refusal_codes.hpp"));
  static const std::regex kDeclared(R"re(inline constexpr RefusalCode k\w+\{\s*"([A-Z0-9_]+)")re");
  std::set<std::string> declared;
  for (std::sregex_iterator it(header.begin(), header.end(), kDeclared), end; it != end; ++it) {
    declared.insert((*it)[1].str());
  }
  EXPECT_EQ(declared, listed);
}

// The codes are made in one place: no other source makes a code from text of its own.
TEST(RefusalCodes, NoSourceButTheListMakesACode) {
  static const std::regex kMade(R"(RefusalCode\s*(\w+\s*)?[{(]\s*")");
  std::vector<std::string> makers;
  for (const auto& entry : fs::recursive_directory_iterator(source("src"))) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
    if (entry.path().filename() == "refusal_codes.hpp") continue;
    const std::string text = test::read_file(entry.path());
    if (std::regex_search(text, kMade)) makers.push_back(entry.path().lexically_relative(source("src")).string());
  }
  EXPECT_EQ(makers, std::vector<std::string>{});
}

// docs/refusal-codes.md: its table's rows, code and text, between the list's markers.
std::vector<std::pair<std::string, std::string>> documented_codes() {
  std::ifstream in(source("docs/refusal-codes.md"));
  std::vector<std::pair<std::string, std::string>> rows;
  static const std::regex kRow(R"(^\| `([A-Z0-9_]+)` \| (.*) \|$)");
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("<!-- code list")) inside = true;
    if (line.starts_with("<!-- end of the code list")) inside = false;
    std::smatch m;
    if (!inside || !std::regex_match(line, m, kRow)) continue;
    // A "|" inside a cell is written "\|".
    rows.emplace_back(m[1].str(), std::regex_replace(m[2].str(), std::regex(R"(\\\|)"), "|"));
  }
  return rows;
}

TEST(RefusalCodes, TheDocsListEveryCodeWithItsTextInTheListsOrder) {
  std::vector<std::pair<std::string, std::string>> listed;
  for (const RefusalCode& code : kRefusalCodes) listed.emplace_back(code.name, code.message);
  const auto documented = documented_codes();
  EXPECT_EQ(documented, listed) << "docs/refusal-codes.md does not list the codes of "
                                   "src/core/dispatch/refusal_codes.hpp, in their order, with their texts";
}

}  // namespace
}  // namespace refusal_codes_test
}  // namespace kestro::dispatch
