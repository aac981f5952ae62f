// Fuzz target for the field splitter (extract_field, get_field).
//
// Input: byte 0 chooses the index (as a signed byte; 0x7F and 0x80 stand for
// the largest and the smallest 32-bit index), byte 1 the delimiter, byte 2 the
// escape byte (moved off the delimiter when equal), the rest is the text.
// Every field is checked against a direct model of the splitting rule: a
// delimiter separates unless the byte before it is the escape byte, and every
// escape byte is removed from a field's value. Also checked: no value holds
// the escape byte; status 0 comes with an empty value; get_field gives what
// extract_field gives with the backslash; and for a text without escape
// bytes, its fields joined by the delimiter are the text again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "bars/line_parser.h"

namespace {

// Texts up to this length have every field checked; longer ones a few.
constexpr size_t ALL_FIELDS_LIMIT = 512;

[[noreturn]] void fail(const char *what, const std::string &text, int32_t index, char delimiter,
          char escape) {
  fprintf(stderr, "field fuzzer: %s (index %d, delimiter 0x%02x, escape 0x%02x, text", what,
          index, static_cast<unsigned char>(delimiter), static_cast<unsigned char>(escape));
  for (unsigned char c : text) fprintf(stderr, " %02x", c);
  fprintf(stderr, ")\n");
  abort();
}

// The fields of text as the splitting rule defines them.
std::vector<std::string> model_fields(const std::string &text, char delimiter, char escape) {
  std::vector<std::string> fields;
  if (text.empty()) return fields;
  fields.emplace_back();
  for (size_t position = 0; position < text.size(); ++position) {
    char c = text[position];
    if (c == delimiter && (position == 0 || text[position - 1] != escape)) {
      fields.emplace_back();
    } else if (c != escape) {
      fields.back().push_back(c);
    }
  }
  return fields;
}

int32_t index_of_byte(uint8_t byte) {
  if (byte == 0x7F) return std::numeric_limits<int32_t>::max();
  if (byte == 0x80) return std::numeric_limits<int32_t>::min();
  return static_cast<int8_t>(byte);
}

void check_index(const std::string &text, const std::vector<std::string> &fields, int32_t index,
                 char delimiter, char escape) {
  std::string result;
  int status = extract_field(&result, text.empty() ? nullptr : text.data(),
                             static_cast<int32_t>(text.size()), index, delimiter, escape);
  if (status != 0 && status != 1) fail("status neither 0 nor 1", text, index, delimiter, escape);
  if (status == 0 && !result.empty()) fail("status 0 with a value", text, index, delimiter, escape);
  if (result.find(escape) != std::string::npos) {
    fail("value holds the escape byte", text, index, delimiter, escape);
  }
  size_t wanted = index < 0 ? 0 : static_cast<size_t>(index);
  bool exists = wanted < fields.size();
  if (status != (exists ? 1 : 0)) {
    fail("status differs from the model", text, index, delimiter, escape);
  }
  if (exists && result != fields[wanted]) {
    fail("value differs from the model", text, index, delimiter, escape);
  }
  if (escape == FIELD_ESCAPE && delimiter != FIELD_ESCAPE &&
      get_field(text, index, delimiter) != result) {
    fail("get_field differs from extract_field", text, index, delimiter, escape);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  int32_t index = index_of_byte(data[0]);
  char delimiter = static_cast<char>(data[1]);
  char escape = static_cast<char>(data[2]);
  if (escape == delimiter) escape = static_cast<char>(data[2] + 1);
  std::string text(reinterpret_cast<const char *>(data) + 3, size - 3);

  std::vector<std::string> fields = model_fields(text, delimiter, escape);
  check_index(text, fields, index, delimiter, escape);
  check_index(text, fields, -1, delimiter, escape);

  // The same text with the backslash as escape, through both functions.
  if (delimiter != FIELD_ESCAPE) {
    std::vector<std::string> escaped_fields = model_fields(text, delimiter, FIELD_ESCAPE);
    check_index(text, escaped_fields, index, delimiter, FIELD_ESCAPE);
  }

  int32_t count = static_cast<int32_t>(fields.size());
  if (text.size() <= ALL_FIELDS_LIMIT) {
    for (int32_t i = 0; i <= count; ++i) check_index(text, fields, i, delimiter, escape);
  } else {
    check_index(text, fields, count - 1, delimiter, escape);
    check_index(text, fields, count, delimiter, escape);
  }

  // Without escape bytes the fields, joined by the delimiter, give the text.
  if (text.find(escape) == std::string::npos && text.size() <= ALL_FIELDS_LIMIT) {
    std::string joined;
    for (int32_t i = 0;; ++i) {
      std::string field;
      if (extract_field(&field, text.data(), static_cast<int32_t>(text.size()), i, delimiter,
                        escape) == 0) {
        break;
      }
      if (i > 0) joined.push_back(delimiter);
      joined += field;
    }
    if (joined != text) fail("joined fields differ from the text", text, 0, delimiter, escape);
  }
  return 0;
}
