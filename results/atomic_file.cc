#include "results/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

void keep_error(AtomicFile *file, int error_number) {
  if (file->error.empty()) file->error = file->path + ": " + strerror(error_number);
}

}  // namespace

bool open_atomic_file(AtomicFile *file, const std::string &path) {
  *file = {path, path, "", nullptr, ""};
  struct stat status;
  if (stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
    file->file = fopen(path.c_str(), "w");
    if (file->file == nullptr) keep_error(file, errno);
    return file->file != nullptr;
  }
  // A symbolic link stays one: the file it names is the one replaced.
  std::string target = path;
  if (char *resolved = realpath(path.c_str(), nullptr)) {
    target = resolved;
    free(resolved);
  }
  file->target_path = target;
  // The temporary file sits in the target's folder so that the rename stays
  // within one file system; mkstemp makes it fresh and private.
  std::string temp = target + ".tmp-XXXXXX";
  int descriptor = mkstemp(temp.data());
  if (descriptor < 0) {
    keep_error(file, errno);
    return false;
  }
  // mkstemp creates the file for its owner alone; a result is as readable as
  // any file the user creates.
  mode_t mask = umask(0);
  umask(mask);
  fchmod(descriptor, 0666 & ~mask);
  file->file = fdopen(descriptor, "w");
  if (file->file == nullptr) {
    keep_error(file, errno);
    close(descriptor);
    unlink(temp.c_str());
    return false;
  }
  file->temp_path = temp;
  return true;
}

void write_atomic_file(AtomicFile *file, const char *bytes, size_t length) {
  if (!file->error.empty() || length == 0) return;
  if (fwrite(bytes, 1, length, file->file) != length) keep_error(file, errno);
}

bool commit_atomic_file(AtomicFile *file) {
  if (file->error.empty() && fflush(file->file) != 0) keep_error(file, errno);
  if (file->error.empty() && !file->temp_path.empty() && fsync(fileno(file->file)) != 0) {
    keep_error(file, errno);
  }
  if (fclose(file->file) != 0) keep_error(file, errno);
  file->file = nullptr;
  if (file->temp_path.empty()) return file->error.empty();
  if (file->error.empty() && rename(file->temp_path.c_str(), file->target_path.c_str()) != 0) {
    keep_error(file, errno);
  }
  if (!file->error.empty()) unlink(file->temp_path.c_str());
  return file->error.empty();
}

void discard_atomic_file(AtomicFile *file) {
  if (file->file != nullptr) fclose(file->file);
  file->file = nullptr;
  if (!file->temp_path.empty()) unlink(file->temp_path.c_str());
}
