// Text-mode reading of a file, line by line.
//
// Bar files may come from systems whose text mode translates line ends, and
// the loader reads them with those semantics on every platform: a CR directly
// followed by LF is delivered as the LF alone (also when the pair straddles
// two reads from the file), a lone CR is delivered unchanged, and a byte 0x1A
// ends the data. Lines are delivered like fgets delivers them.
#pragma once

#include <cstddef>
#include <cstdio>

constexpr size_t TEXT_READER_BUFFER_SIZE = 65536;
constexpr int END_OF_DATA_BYTE = 0x1A;

struct TextReader {
  FILE *file;
  size_t position;        // next unread byte of buffer
  size_t filled;          // bytes of buffer holding data
  bool at_end;            // end of file, read error or 0x1A seen
  unsigned char buffer[TEXT_READER_BUFFER_SIZE];
};

// Opens path for reading ("r"). Returns false, with errno set by fopen, when
// the file cannot be opened.
bool open_text_reader(TextReader *reader, const char *path);

// Reads at most size - 1 translated characters into line, stopping after the
// first LF (which is kept), and terminates them with a null character.
// Returns line, or null when no character could be read (end of data) or a
// read failed.
char *read_text_line(char *line, int size, TextReader *reader);

// The stream's error indicator: non-zero once a read from the file failed.
int text_reader_error(const TextReader *reader);

// Closes the file; returns fclose's result.
int close_text_reader(TextReader *reader);
