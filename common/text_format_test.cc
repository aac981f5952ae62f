#include "common/text_format.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A text of `length` characters that shows where a piece went missing.
std::string pattern_text(size_t length) {
  std::string text;
  for (size_t i = 0; i < length; ++i) text += static_cast<char>('a' + i % 26);
  return text;
}

TEST(AppendFormat, AppendsToWhatIsThere) {
  std::string out = "balance = ";
  append_format(&out, "%.2f", 1080.1);
  append_format(&out, "; trades = %u\n", 112u);
  EXPECT_EQ(out, "balance = 1080.10; trades = 112\n");
}

TEST(AppendFormat, EmptyFormatAddsNothing) {
  std::string out = "kept";
  append_format(&out, "%s", "");
  EXPECT_EQ(out, "kept");
}

// Every length from short to well past the first buffer the formatting
// tries, onto an empty and a non-empty string, with conversions after the
// long text so that the arguments must be read again in full.
TEST(AppendFormat, TextsOfEveryLengthUpToSeveralHundred) {
  for (const std::string start : {"", "-> "}) {
    for (size_t length = 0; length <= 700; ++length) {
      SCOPED_TRACE("start \"" + start + "\", length " + std::to_string(length));
      std::string text = pattern_text(length);
      std::string out = start;
      append_format(&out, "%s|%d|%.4f", text.c_str(), -7, 0.5);
      EXPECT_EQ(out, start + text + "|-7|0.5000");
    }
  }
}

}  // namespace
