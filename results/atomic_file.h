// Result files written whole or not at all.
//
// A result is written to a fresh temporary file beside its target and renamed
// over the target only once it is complete and flushed to disk, so a failed
// or interrupted run never leaves a half-written file in place of an older
// one. A target that exists and is not a regular file (a terminal, a pipe,
// /dev/null, /dev/full) is written directly instead: renaming over it would
// replace the device itself. Failures are kept as "PATH: reason", the
// platform's text for the error, for the caller to report.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

struct AtomicFile {
  std::string path;        // the target, as given (and as errors name it)
  std::string target_path; // the file replaced: path, or what a symbolic link at path names
  std::string temp_path;   // the file being written; empty when writing the target directly
  FILE *file;
  std::string error;       // "PATH: reason" after the first failure, else empty
};

// Opens the temporary file (or the target itself). Returns false, with
// file->error set, when it cannot be created.
bool open_atomic_file(AtomicFile *file, const std::string &path);

// Appends bytes; a failure is kept in file->error and later writes do nothing.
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
