#include "bars/text_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace {

constexpr int LOADER_LINE_SIZE = 80;  // the loader's buffer: 79 characters and a null

struct ReadResult {
  std::vector<std::string> lines;
  int error;
};

// Reads a file to its end the way the loader does, one call per line.
ReadResult read_all(const std::string &path, int size = LOADER_LINE_SIZE) {
  auto reader = std::make_unique<TextReader>();
  ReadResult result{{}, 0};
  if (!open_text_reader(reader.get(), path.c_str())) {
    ADD_FAILURE() << "cannot open " << path;
    return result;
  }
  std::vector<char> line(static_cast<size_t>(size) + 1, '#');
  while (char *got = read_text_line(line.data(), size, reader.get())) {
    EXPECT_EQ(got, line.data());
    result.lines.emplace_back(got);
    EXPECT_LE(result.lines.back().size(), static_cast<size_t>(size - 1));
  }
  // The end stays the end.
  EXPECT_EQ(read_text_line(line.data(), size, reader.get()), nullptr);
  result.error = text_reader_error(reader.get());
  EXPECT_EQ(close_text_reader(reader.get()), 0);
  return result;
}

using Lines = std::vector<std::string>;

struct ReadCase {
  const char *name;
  std::string bytes;
  Lines lines;
  int size = LOADER_LINE_SIZE;
};

void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.name; }

class Translation : public testing::TestWithParam<ReadCase> {};

TEST_P(Translation, DeliversLines) {
  const ReadCase &c = GetParam();
  ReadResult got = read_all(write_temp_file("input.txt", c.bytes), c.size);
  EXPECT_EQ(got.lines, c.lines);
  EXPECT_EQ(got.error, 0);
}

const std::string X78(78, 'x');
const std::string X79(79, 'x');

INSTANTIATE_TEST_SUITE_P(
    Cases, Translation,
    testing::Values(
        ReadCase{"Empty", "", {}},
        ReadCase{"LfLines", "a\nb\n", {"a\n", "b\n"}},
        ReadCase{"CrLfLines", "a\r\nb\r\n", {"a\n", "b\n"}},
        ReadCase{"EmptyLines", "\n\r\n\n", {"\n", "\n", "\n"}},
        ReadCase{"LoneCrStays", "a\rb\n", {"a\rb\n"}},
        ReadCase{"CrAtEndOfFile", "a\r", {"a\r"}},
        ReadCase{"CrBeforeCrLf", "\r\r\n", {"\r\n"}},
        ReadCase{"CrLfAfterCr", "a\r\r\n\n", {"a\r\n", "\n"}},
        ReadCase{"LfCrIsNoPair", "a\n\rb\n", {"a\n", "\rb\n"}},
        ReadCase{"LastLineWithoutLf", "a\nb", {"a\n", "b"}},
        ReadCase{"CtrlZEndsTheData", std::string("a\nb\x1a") + "c\n", {"a\n", "b"}},
        ReadCase{"CtrlZFirst", std::string("\x1a") + "a\n", {}},
        ReadCase{"CtrlZAfterLf", std::string("a\n\x1a") + "b\n", {"a\n"}},
        ReadCase{"CtrlZAfterCr", std::string("a\r\x1a\n"), {"a\r"}},
        // 79 characters fit, counted after translation.
        ReadCase{"LongestWholeLine", X78 + "\n", {X78 + "\n"}},
        ReadCase{"LongestWholeCrLfLine", X78 + "\r\n", {X78 + "\n"}},
        ReadCase{"SeventyNineBeforeLf", X79 + "\n", {X79, "\n"}},
        ReadCase{"SeventyNineBeforeCrLf", X79 + "\r\n", {X79, "\n"}},
        ReadCase{"CrCountsAsOne", std::string(77, 'x') + "\r\r\n",
                 {std::string(77, 'x') + "\r\n"}},
        ReadCase{"LoneCrAtTheLimit", X78 + "\r\r\n", {X78 + "\r", "\n"}},
        ReadCase{"Pieces", std::string(200, 'x') + "\nz\n",
                 {X79, X79, std::string(42, 'x') + "\n", "z\n"}},
        ReadCase{"SmallBuffer", "abcdefg\nhi\n", {"abcd", "efg\n", "hi\n"}, 5}),
    [](const testing::TestParamInfo<ReadCase> &info) { return std::string(info.param.name); });

// Whole lines of at most 64 bytes that fill exactly `bytes` bytes; appends
// them to *lines as they will be read.
std::string filler(size_t bytes, Lines *lines) {
  std::string text;
  while (text.size() < bytes) {
    size_t length = std::min<size_t>(64, bytes - text.size());
    std::string line = std::string(length - 1, 'a') + "\n";
    lines->push_back(line);
    text += line;
  }
  return text;
}

// The reader fetches the file TEXT_READER_BUFFER_SIZE bytes at a time; a pair
// or a line that crosses from one buffer fill into the next reads as if it
// did not.
TEST(TextReaderBuffer, CrLfStraddlingTheBufferBoundaryCollapses) {
  Lines expected;
  std::string bytes = filler(TEXT_READER_BUFFER_SIZE - 64, &expected);
  bytes += std::string(63, 'b') + "\r\n" + "tail\n";
  ASSERT_EQ(bytes[TEXT_READER_BUFFER_SIZE - 1], '\r');
  ASSERT_EQ(bytes[TEXT_READER_BUFFER_SIZE], '\n');
  expected.push_back(std::string(63, 'b') + "\n");
  expected.push_back("tail\n");
  EXPECT_EQ(read_all(write_temp_file("straddle.txt", bytes)).lines, expected);
}

TEST(TextReaderBuffer, CrLfStraddlingAtTheLineLimit) {
  // The CR is the 79th character of the line and the last byte of a buffer fill.
  Lines expected;
  std::string bytes = filler(TEXT_READER_BUFFER_SIZE - 79, &expected);
  bytes += std::string(78, 'b') + "\r\n" + "t\n";
  ASSERT_EQ(bytes[TEXT_READER_BUFFER_SIZE - 1], '\r');
  expected.push_back(std::string(78, 'b') + "\n");
  expected.push_back("t\n");
  EXPECT_EQ(read_all(write_temp_file("limit.txt", bytes)).lines, expected);

  // One character more: the line ends at the limit and the pair is read as
  // the next piece.
  Lines over;
  std::string longer = filler(TEXT_READER_BUFFER_SIZE - 80, &over);
  longer += std::string(79, 'b') + "\r\n" + "t\n";
  ASSERT_EQ(longer[TEXT_READER_BUFFER_SIZE - 1], '\r');
  over.push_back(std::string(79, 'b'));
  over.push_back("\n");
  over.push_back("t\n");
  EXPECT_EQ(read_all(write_temp_file("over.txt", longer)).lines, over);
}

TEST(TextReaderBuffer, LoneCrAtTheBufferBoundaryStays) {
  Lines expected;
  std::string bytes = filler(TEXT_READER_BUFFER_SIZE - 64, &expected);
  bytes += std::string(63, 'b') + "\rc\n";
  ASSERT_EQ(bytes[TEXT_READER_BUFFER_SIZE - 1], '\r');
  expected.push_back(std::string(63, 'b') + "\rc\n");
  EXPECT_EQ(read_all(write_temp_file("lone.txt", bytes)).lines, expected);

  // A CR that is the last byte of a file of exactly one buffer's size.
  Lines at_end;
  std::string whole = filler(TEXT_READER_BUFFER_SIZE - 64, &at_end) + std::string(63, 'b') + "\r";
  ASSERT_EQ(whole.size(), TEXT_READER_BUFFER_SIZE);
  at_end.push_back(std::string(63, 'b') + "\r");
  EXPECT_EQ(read_all(write_temp_file("end.txt", whole)).lines, at_end);
}

TEST(TextReaderBuffer, LineAcrossTheBoundaryAndCtrlZInTheNextFill) {
  Lines expected;
  std::string bytes = filler(TEXT_READER_BUFFER_SIZE - 64, &expected);
  // 54 + 100 characters cross the boundary inside the first piece.
  bytes += std::string(54, 'b') + std::string(100, 'c') + "\n";
  expected.push_back(std::string(54, 'b') + std::string(25, 'c'));
  expected.push_back(std::string(75, 'c') + "\n");
  // Pad to the second boundary, where 0x1A ends the data.
  bytes += filler(2 * TEXT_READER_BUFFER_SIZE - bytes.size(), &expected);
  ASSERT_EQ(bytes.size(), 2 * TEXT_READER_BUFFER_SIZE);
  bytes += std::string("\x1a") + "never\n";
  EXPECT_EQ(read_all(write_temp_file("across.txt", bytes)).lines, expected);
}

TEST(TextReaderFile, MissingFileDoesNotOpen) {
  auto reader = std::make_unique<TextReader>();
  std::string path = write_temp_file("present.txt", "") + ".absent";
  errno = 0;
  EXPECT_FALSE(open_text_reader(reader.get(), path.c_str()));
  EXPECT_EQ(errno, ENOENT);
}

TEST(TextReaderFile, DirectoryOpensButReadFails) {
  std::string marker = write_temp_file("marker.txt", "");
  std::string folder = std::filesystem::path(marker).parent_path().string();
  auto reader = std::make_unique<TextReader>();
  ASSERT_TRUE(open_text_reader(reader.get(), folder.c_str()));
  char line[LOADER_LINE_SIZE];
  errno = 0;
  EXPECT_EQ(read_text_line(line, sizeof line, reader.get()), nullptr);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_NE(text_reader_error(reader.get()), 0);
  close_text_reader(reader.get());
}

TEST(TextReaderFile, ReopeningStartsAfresh) {
  // A reader opened again after its close keeps nothing of the file before.
  auto reader = std::make_unique<TextReader>();
  std::string first = write_temp_file("first.txt", std::string("a\n\x1a") + "b\n");
  std::string second = write_temp_file("second.txt", "c\n");
  char line[LOADER_LINE_SIZE];
  ASSERT_TRUE(open_text_reader(reader.get(), first.c_str()));
  ASSERT_NE(read_text_line(line, sizeof line, reader.get()), nullptr);
  EXPECT_EQ(read_text_line(line, sizeof line, reader.get()), nullptr);
  EXPECT_EQ(close_text_reader(reader.get()), 0);

  ASSERT_TRUE(open_text_reader(reader.get(), second.c_str()));
  ASSERT_NE(read_text_line(line, sizeof line, reader.get()), nullptr);
  EXPECT_STREQ(line, "c\n");
  EXPECT_EQ(read_text_line(line, sizeof line, reader.get()), nullptr);
  EXPECT_EQ(close_text_reader(reader.get()), 0);
}

}  // namespace
