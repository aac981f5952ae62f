// Result files written whole or not at all.
//
// A result is written to a fresh temporary file beside its target and renamed
// over the target only once it is complete and flushed to disk, so a failed
// or interrupted run never leaves a half-written file in place of an older
// one. A target that exists and is not a regular file (a terminal, a pipe,
// /dev/null, /dev/full) is written directly instead: renaming over it would
// replace the device itself. Failures are kept as "PATH: reason", the
// platform's text for the error, for the caller to report.
//
// A run ended by SIGINT, SIGTERM or SIGHUP leaves no temporary file behind:
// the first open that makes a temporary file installs a handler for each of
// the three signals whose action is still the default (one the caller
// ignores or handles itself stays as it is). The handler removes every
// temporary file still open (unlink alone, on paths entered in a fixed table
// of MAX_TRACKED_TEMPORARIES when the file was made), restores the default
// action and raises the signal again, so that the process ends by that
// signal (a shell then tells 128 plus its number) and the targets stay as
// they were. Files opened beyond the table's size are not removed. An open
// AtomicFile is used through the pointer given to open_atomic_file and is not
// copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

struct AtomicFile {
  std::string path;        // the target, as given (and as errors name it)
  std::string target_path; // the file replaced: path, or what a symbolic link at path names
  std::string temp_path;   // the file being written; empty when writing the target directly
  FILE *file;
  std::string error;       // "PATH: reason" after the first failure, else empty
  int tracked_entry = -1;  // the temporary file's entry in the signal handler's table, or -1
  uint64_t written = 0;    // bytes appended so far
  uint64_t handed_to_disk = 0;   // of those, how many the system was asked to write out
};

// A temporary file's bytes are handed to the system's writeback every this
// many bytes as they are appended, so that the sync of a large file at its
// commit waits for its last part only.
constexpr uint64_t ATOMIC_FILE_WRITEBACK_BYTES = 8 << 20;

constexpr size_t MAX_TRACKED_TEMPORARIES = 16;

// Opens the temporary file (or the target itself). Returns false, with
// file->error set, when it cannot be created.
bool open_atomic_file(AtomicFile *file, const std::string &path);

// Appends bytes; a failure is kept in file->error and later writes do nothing.
// Every ATOMIC_FILE_WRITEBACK_BYTES a temporary file is flushed and its new
// bytes handed to the system's writeback (sync_file_range, which only starts
// it: the commit's fsync is still what makes the file durable).
void write_atomic_file(AtomicFile *file, const char *bytes, size_t length);
inline void write_atomic_file(AtomicFile *file, const std::string &text) {
  write_atomic_file(file, text.data(), text.size());
}

// Flushes, syncs, closes and renames the temporary file over the target.
// Returns false, with file->error set, after any failure of the file's life;
// the temporary file is then removed and the target left as it was.
bool commit_atomic_file(AtomicFile *file);

// Closes and removes the temporary file without touching the target.
void discard_atomic_file(AtomicFile *file);
