#include <gtest/gtest.h>

#include <string>

#include "core/utf8.hpp"

using namespace veltrane;

// The word-at-a-time ASCII skip must hand every non-ASCII byte, wherever it
// falls relative to an 8- or 32-byte boundary, to the full check.
TEST(Utf8Validity, NonAsciiAtEveryOffsetAfterAsciiRuns) {
  const struct {
    std::string tail;
    bool valid;
  } cases[] = {
      {"\xC3\xA9", true},          // é
      {"\xE2\x82\xAC", true},      // €
      {"\xF0\x9F\x98\x80", true},  // 4-byte
      {"\xC3", false},             // truncated at the end
      {"\xC3(", false},            // bad continuation
      {"\x80", false},             // lone continuation
      {"\xED\xA0\x80", false},     // surrogate
      {"\xC0\xAF", false},         // overlong
  };
  for (const auto& c : cases) {
    for (size_t before = 0; before <= 41; ++before) {
      for (size_t after : {0, 3, 9}) {
        const std::string text = std::string(before, 'a') + c.tail + std::string(after, 'b');
        EXPECT_EQ(is_valid_utf8(text), c.valid) << "before " << before << " after " << after;
        // The inline check of short cells judges them the same.
        EXPECT_EQ(is_valid_utf8_cell(text), c.valid) << "before " << before << " after " << after;
      }
    }
  }
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8(std::string(64, 'x')));
  EXPECT_TRUE(is_valid_utf8_cell(""));
}
