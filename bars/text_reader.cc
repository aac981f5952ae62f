#include "bars/text_reader.h"

#include <cstring>
#include <initializer_list>

namespace {

// Makes at least one unread byte available. Returns false at the end of the
// file or after a failed read.
bool fill_buffer(TextReader *reader) {
  if (reader->position < reader->filled) return true;
  if (reader->at_end) return false;
  reader->position = 0;
  reader->filled = fread(reader->buffer, 1, sizeof reader->buffer, reader->file);
  if (reader->filled == 0) {
    reader->at_end = true;
    return false;
  }
  return true;
}

// Next translated character, or EOF.
int next_char(TextReader *reader) {
  if (!fill_buffer(reader)) return EOF;
  int c = reader->buffer[reader->position++];
  if (c == END_OF_DATA_BYTE) {
    reader->at_end = true;
    reader->position = reader->filled;
    return EOF;
  }
  if (c == '\r' && fill_buffer(reader) && reader->buffer[reader->position] == '\n') {
    ++reader->position;
    return '\n';
  }
  return c;
}

}  // namespace

bool open_text_reader(TextReader *reader, const char *path) {
  reader->file = fopen(path, "r");
  reader->position = 0;
  reader->filled = 0;
  reader->at_end = false;
  return reader->file != nullptr;
}

char *read_text_line(char *line, int size, TextReader *reader) {
  if (size <= 0) return nullptr;
  int length = 0;
  while (length < size - 1) {
    // Copy a run of ordinary bytes straight from the buffer.
    if (reader->position < reader->filled) {
      const unsigned char *start = reader->buffer + reader->position;
      size_t available = reader->filled - reader->position;
      size_t room = static_cast<size_t>(size - 1 - length);
      size_t run = available < room ? available : room;
      // The run of bytes that need no translation ends at the first LF, CR
      // or 0x1A.
      size_t plain = run;
      for (int special : {int{'\n'}, int{'\r'}, END_OF_DATA_BYTE}) {
        const void *found = memchr(start, special, plain);
        if (found != nullptr) plain = static_cast<size_t>(static_cast<const unsigned char *>(found) - start);
      }
      memcpy(line + length, start, plain);
      length += static_cast<int>(plain);
      reader->position += plain;
      if (length == size - 1) break;
    }
    int c = next_char(reader);
    if (c == EOF) break;
    line[length++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  if (ferror(reader->file)) return nullptr;
  if (length == 0) return nullptr;
  line[length] = '\0';
  return line;
}

int text_reader_error(const TextReader *reader) { return ferror(reader->file); }

int close_text_reader(TextReader *reader) { return fclose(reader->file); }
