#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/build_paths.hpp"
#include "support/sandbox.hpp"

namespace kestro::app {
namespace environment_docs_test {
namespace {

namespace fs = std::filesystem;

// A call that reads a variable of the environment.
const std::regex kEnvRead(
    R"(\b(getenv|secure_getenv|unicode_env|env_if_not_blank|env_flag_enabled|env_u64_or|env_u64|env_u32_or)\s*\()");
// What a variable's name looks like in a source: upper case words joined by "_", or a proxy
// variable's lower-case name.
const std::regex kNameLiteral(R"re("([A-Z][A-Z0-9]*(?:_[A-Z0-9]+)*|[a-z]+_proxy)")re");
// A constant naming one, declared anywhere under src/ and used by a file that reads the
// environment (`std::getenv(kInheritedConfigLockVariable)`).
const std::regex kNamedConstant(R"re(\b(k\w+)\s*=\s*"([A-Z][A-Z0-9]*(?:_[A-Z0-9]+)*)")re");

// Upper-case texts of files that read the environment which name no variable.
const std::set<std::string> kNotVariables = {
    "GET",      "HEAD", "POST", "PUT", "DELETE",  // HTTP methods
    "KFKE",                                       // the flash identity's file label
    "REDACTED",                                   // the sign-in address's state as the log shows it
};

std::string without_comments(const std::string& text) {
  static const std::regex kLineComment(R"(//[^\n]*)");
  return std::regex_replace(text, kLineComment, "");
}

std::string read_all(const fs::path& path) { return without_comments(test::read_file(path)); }

std::vector<fs::path> sources() {
  std::vector<fs::path> out;
  for (const char* folder : {"src/core", "src/platform", "src/app"}) {
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(test::source_dir()) / folder)) {
      const auto ext = entry.path().extension();
      if (entry.is_regular_file() && (ext == ".cpp" || ext == ".hpp")) out.push_back(entry.path());
    }
  }
  return out;
}

// The variables the launcher reads: in each file that reads the environment (and the header of
// the same name), the names written there and the constants naming one that it uses. The
// helpers that read a variable by the name they are given (core/util/env, core/net/env_rules)
// read none of their own.
std::map<std::string, std::string> variables_read() {
  std::map<std::string, std::string> constants;  // constant -> the name it holds
  std::map<fs::path, std::string> texts;
  for (const auto& file : sources()) {
    texts[file] = read_all(file);
    const std::string& text = texts[file];
    for (std::sregex_iterator it(text.begin(), text.end(), kNamedConstant), end; it != end; ++it) {
      constants[(*it)[1].str()] = (*it)[2].str();
    }
  }
  std::map<std::string, std::string> read;  // name -> a file that reads it
  for (const auto& [file, text] : texts) {
    const std::string stem = file.stem().string();
    if (stem == "env" || stem == "env_rules" || !std::regex_search(text, kEnvRead)) continue;
    std::string scanned = text;
    if (file.extension() == ".cpp") {
      auto header = file;
      header.replace_extension(".hpp");
      if (texts.contains(header)) scanned += texts[header];
    }
    const std::string shown = fs::relative(file, test::source_dir()).string();
    for (std::sregex_iterator it(scanned.begin(), scanned.end(), kNameLiteral), end; it != end; ++it) {
      if (!kNotVariables.contains((*it)[1].str())) read.emplace((*it)[1].str(), shown);
    }
    for (const auto& [constant, name] : constants) {
      if (kNotVariables.contains(name)) continue;
      if (std::regex_search(scanned, std::regex("\\b" + constant + "\\b"))) read.emplace(name, shown);
    }
  }
  return read;
}

// The variables docs/configuration.md documents: the names in backquotes in the first column of
// its environment table.
std::set<std::string> variables_documented() {
  std::ifstream in(fs::path(test::source_dir()) / "docs/configuration.md");
  std::set<std::string> out;
  bool inside = false;
  static const std::regex kQuoted(R"(`([^`]+)`)");
  for (std::string line; std::getline(in, line);) {
    if (line == "## Environment")
      inside = true;
    else if (line.starts_with("## "))
      inside = false;
    if (!inside || !line.starts_with("| `")) continue;
    const std::string first = line.substr(1, line.find(" |", 1));
    for (std::sregex_iterator it(first.begin(), first.end(), kQuoted), end; it != end; ++it) out.insert((*it)[1]);
  }
  return out;
}

// Every variable the code reads is documented, and every variable documented is read: a new
// setting, or one dropped from the code, changes the docs with it.
TEST(EnvironmentDocs, TheDocsNameEveryVariableTheLauncherReadsAndNoOther) {
  const auto read = variables_read();
  const auto documented = variables_documented();
  ASSERT_GT(read.size(), 30u);
  for (const auto& [name, file] : read) {
    EXPECT_TRUE(documented.contains(name)) << name << " (read in " << file << ") is not in docs/configuration.md";
  }
  for (const auto& name : documented) {
    EXPECT_TRUE(read.contains(name)) << name << " is in docs/configuration.md but no source reads it";
  }
}

}  // namespace
}  // namespace environment_docs_test
}  // namespace kestro::app
