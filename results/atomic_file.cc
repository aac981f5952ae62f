#include "results/atomic_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

void keep_error(AtomicFile *file, int error_number) {
  if (file->error.empty()) file->error = file->path + ": " + strerror(error_number);
}

// ---------------------------------------------------------------------------
// The temporary files a signal removes
//
// The handler may run on any thread, at any moment: it touches only lock-free
// atomics and the paths of the table, and calls only async-signal-safe
// functions. An entry goes FREE -> CLAIMED -> ACTIVE -> FREE. Its path is
// written only while it is CLAIMED, with the cleaned signals masked on the
// writing thread, and read by the handler only once it is ACTIVE. A handler
// on another thread that meets a CLAIMED entry waits for it to be settled,
// so that a file being made is not missed; once a handler has begun, no
// entry is claimed any more (the claiming thread waits for the end), so no
// path is rewritten under the handler's eyes.

constexpr int CLEANED_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

enum EntryState : int { FREE, CLAIMED, ACTIVE };

struct TrackedTemporary {
  std::atomic<int> state;
  char path[PATH_MAX];   // absolute, terminated; valid while ACTIVE
};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the signal handler may use only lock-free atomics");

TrackedTemporary tracked[MAX_TRACKED_TEMPORARIES];
std::atomic<bool> signal_arrived{false};

// A CLAIMED entry is settled within a file's creation; the handler gives up
// on it after this many yields rather than never end.
constexpr unsigned SETTLE_YIELDS = 1u << 20;

void remove_temporaries_and_end(int signal_number) {
  // Sequentially consistent, as the claim's exchange and load are: a claim
  // either sees the flag or is seen here as CLAIMED.
  signal_arrived.store(true);
  for (TrackedTemporary &entry : tracked) {
    int state = entry.state.load();
    for (unsigned yields = 0; state == CLAIMED && yields < SETTLE_YIELDS; ++yields) {
      sched_yield();
      state = entry.state.load();
    }
    if (state == ACTIVE) unlink(entry.path);
  }
  // The signal is masked while its handler runs: raised again, it ends the
  // process by its default action as soon as the handler returns.
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal_number, &default_action, nullptr);
  raise(signal_number);
}

void install_cleanup_handlers() {
  static std::once_flag once;
  std::call_once(once, []() {
    struct sigaction action = {};
    action.sa_handler = remove_temporaries_and_end;
    sigemptyset(&action.sa_mask);
    for (int signal_number : CLEANED_SIGNALS) sigaddset(&action.sa_mask, signal_number);
    for (int signal_number : CLEANED_SIGNALS) {
      struct sigaction current;
      if (sigaction(signal_number, nullptr, &current) != 0) continue;
      // Ignored (nohup, a background job's SIGINT) or the caller's own: left.
      if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
      sigaction(signal_number, &action, nullptr);
    }
  });
}

// Masks the cleaned signals on the calling thread for a scope: they wait
// until it ends.
class CleanedSignalsMasked {
 public:
  CleanedSignalsMasked() {
    sigset_t masked;
    sigemptyset(&masked);
    for (int signal_number : CLEANED_SIGNALS) sigaddset(&masked, signal_number);
    pthread_sigmask(SIG_BLOCK, &masked, &previous_);
  }
  ~CleanedSignalsMasked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  CleanedSignalsMasked(const CleanedSignalsMasked &) = delete;
  CleanedSignalsMasked &operator=(const CleanedSignalsMasked &) = delete;

 private:
  sigset_t previous_;
};

// Claims a free entry, or returns -1 when all are taken. The cleaned
// signals must be masked on the calling thread.
int claim_entry() {
  for (size_t i = 0; i < MAX_TRACKED_TEMPORARIES; ++i) {
    int expected = FREE;
    if (tracked[i].state.compare_exchange_strong(expected, CLAIMED)) {
      // A handler has begun on another thread and may be reading the paths:
      // the process is ending, and this thread waits for it.
      while (signal_arrived.load()) pause();
      return static_cast<int>(i);
    }
  }
  return -1;
}

// The temporary path as the handler finds it whatever the working folder
// then, its X's still to be filled in by mkstemp.
std::string absolute_path(const std::string &path) {
  if (!path.empty() && path[0] == '/') return path;
  char *folder = getcwd(nullptr, 0);
  if (folder == nullptr) return path;
  std::string absolute = std::string(folder) + "/" + path;
  free(folder);
  return absolute;
}

// Makes the temporary file from the template temp (as mkstemp does) and
// enters it in the table; returns the descriptor, or -1 with errno set.
int make_tracked_temporary(std::string *temp, int *entry) {
  install_cleanup_handlers();
  std::string tracked_path = absolute_path(*temp);
  CleanedSignalsMasked masked;
  *entry = tracked_path.size() < PATH_MAX ? claim_entry() : -1;
  int descriptor = mkstemp(temp->data());
  if (*entry < 0) return descriptor;
  if (descriptor < 0) {
    int error = errno;
    tracked[*entry].state.store(FREE);
    *entry = -1;
    errno = error;
    return descriptor;
  }
  // mkstemp filled in the name's last characters, the X's.
  const size_t unique = 6;
  char *path = tracked[*entry].path;
  memcpy(path, tracked_path.data(), tracked_path.size() - unique);
  memcpy(path + tracked_path.size() - unique, temp->data() + temp->size() - unique, unique);
  path[tracked_path.size()] = '\0';
  tracked[*entry].state.store(ACTIVE, std::memory_order_release);
  return descriptor;
}

// Called once the temporary file is gone or renamed: the handler need not
// remove it, and the entry is free again.
void forget_temporary(AtomicFile *file) {
  if (file->tracked_entry >= 0) tracked[file->tracked_entry].state.store(FREE);
  file->tracked_entry = -1;
}

}  // namespace

bool open_atomic_file(AtomicFile *file, const std::string &path) {
  *file = {path, path, "", nullptr, "", -1};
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
  int descriptor = make_tracked_temporary(&temp, &file->tracked_entry);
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
    forget_temporary(file);
    return false;
  }
  file->temp_path = temp;
  return true;
}

void write_atomic_file(AtomicFile *file, const char *bytes, size_t length) {
  if (!file->error.empty() || length == 0) return;
  if (fwrite(bytes, 1, length, file->file) != length) {
    keep_error(file, errno);
    return;
  }
  file->written += length;
  if (file->temp_path.empty() ||
      file->written - file->handed_to_disk < ATOMIC_FILE_WRITEBACK_BYTES) {
    return;
  }
  if (fflush(file->file) != 0) {
    keep_error(file, errno);
    return;
  }
  // Advice only: where the file system cannot start the writeback, the
  // commit's fsync writes it all.
  sync_file_range(fileno(file->file), static_cast<off_t>(file->handed_to_disk),
                  static_cast<off_t>(file->written - file->handed_to_disk),
                  SYNC_FILE_RANGE_WRITE);
  file->handed_to_disk = file->written;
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
  forget_temporary(file);
  return file->error.empty();
}

void discard_atomic_file(AtomicFile *file) {
  if (file->file != nullptr) fclose(file->file);
  file->file = nullptr;
  if (!file->temp_path.empty()) unlink(file->temp_path.c_str());
  forget_temporary(file);
}
