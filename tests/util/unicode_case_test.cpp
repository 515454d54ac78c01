#include "core/util/unicode_case.hpp"

#include <gtest/gtest.h>

namespace kestro::util {
namespace {

TEST(UnicodeLower, FullMappingWithTheFinalSigma) {
  struct Case {
    const char* text;
    const char* lower;
  };
  const Case cases[] = {
      {"Hello, World 42", "hello, world 42"},
      {"\u00c4\u00d6\u00dc \u00c9t\u00e9", "\u00e4\u00f6\u00fc \u00e9t\u00e9"},
      {"\u0130", "i\u0307"},  // one character becomes two
      {"\u01c5", "\u01c6"},   // title case
      {"\u0410\u0411\u0412 \u10a0 \U00010400", "\u0430\u0431\u0432 \u2d00 \U00010428"},
      {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},  // final sigma
      {"\u039f\u0394\u039f\u03a3 \u03a3\u0391", "\u03bf\u03b4\u03bf\u03c2 \u03c3\u03b1"},
      {"\u03a3", "\u03c3"},                            // alone: not final
      {"\u0391\u03a3'\u0391", "\u03b1\u03c3'\u03b1"},  // the apostrophe is skipped
      {"\u0391\u03a3.", "\u03b1\u03c2."},
      {"\u00df \u1e9e", "\u00df \u00df"},
      {"ab\xff\xc3Z", "ab\xff\xc3z"},  // broken bytes kept
  };
  for (const Case& c : cases) EXPECT_EQ(unicode_lower(c.text), c.lower) << c.text;
}

}  // namespace
}  // namespace kestro::util
