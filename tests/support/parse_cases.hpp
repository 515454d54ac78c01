#pragma once

// The strict reading of a store's record, checked from a table of documents: each is accepted,
// or refused with an error that contains the expected words.

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "core/json/json.hpp"

namespace kestro::test {

struct ParseCase {
  std::string text;
  const char* error;  // empty: accepted
};

template <class Record>
void expect_parse_cases(std::span<const ParseCase> cases) {
  for (const ParseCase& c : cases) {
    auto parsed = json::parse<Record>(c.text);
    if (*c.error == '\0') {
      EXPECT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().what();
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_NE(std::string(parsed.error().what()).find(c.error), std::string::npos)
          << c.text << ": " << parsed.error().what();
    }
  }
}

}  // namespace kestro::test
