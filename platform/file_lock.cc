#include "platform/file_lock.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <thread>

#include "platform/files.h"

namespace platform {
namespace {

constexpr std::chrono::milliseconds kLockPoll{10};
constexpr mode_t kLockFileMode = S_IRUSR | S_IWUSR;

std::string escapedName(const std::string& path) {
  std::string name;
  for (char c : path) {
    if (c == '%') {
      name += "%25";
    } else if (c == '/') {
      name += "%2F";
    } else {
      name += c;
    }
  }
  return name;
}

// Whether `folder` ($XDG_RUNTIME_DIR/kavelin) can hold the locks: a real folder, not a link,
// of the runtime folder's owner, made (0700) when missing. Root, which may run with a user's
// runtime folder, makes it that user's, so that the user's own processes can use it after.
// One the owner may not use is mended (its mode); anything else is passed over, and the
// lock lives beside its file.
bool usableLockFolder(const std::string& runtime, const std::string& folder) {
  struct ::stat runtimeStatus {};
  if (::stat(runtime.c_str(), &runtimeStatus) != 0 || !S_ISDIR(runtimeStatus.st_mode)) return false;
  bool made = ::mkdir(folder.c_str(), S_IRWXU) == 0;
  // O_PATH: a folder its owner cannot read yet is still looked at, and a link is never followed.
  UniqueFd descriptor(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct ::stat status {};
  if (!descriptor || ::fstat(descriptor.get(), &status) != 0) return false;
  if (made && status.st_uid != runtimeStatus.st_uid) {
    if (::lchown(folder.c_str(), runtimeStatus.st_uid, runtimeStatus.st_gid) != 0) return false;
    status.st_uid = runtimeStatus.st_uid;
  }
  if (status.st_uid != runtimeStatus.st_uid) return false;
  mode_t mode = status.st_mode & 07777;
  if ((mode & S_IRWXU) != S_IRWXU) {
    // The descriptor has shown a folder, not a link; only its owner (or root) may do this.
    // One we made (whatever the umask took) is made 0700.
    if (::chmod(folder.c_str(), made ? S_IRWXU : mode | S_IRWXU) != 0) return false;
  }
  return true;
}

// A lock file at `lockPath`, opened for locking: never through a link planted at its name,
// never blocking on a FIFO there. It keeps read and write for its owner whatever the umask,
// and run by root it gets the owner of the file it guards, as a replaced file keeps its
// owner: a lock that root used for a user's file stays usable by that user, and one that
// cannot be given to that user is not used (the user's processes could not take it). One of
// our own that we may not open is mended.
UniqueFd openLockFile(const std::string& lockPath, const std::string& guarded) {
  constexpr int kFlags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  UniqueFd descriptor(::open(lockPath.c_str(), kFlags, kLockFileMode));
  struct ::stat status {};
  if (!descriptor) {
    if (errno != EACCES || ::lstat(lockPath.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_uid != ::geteuid() || ::chmod(lockPath.c_str(), (status.st_mode & 07777) | kLockFileMode) != 0) {
      return UniqueFd();
    }
    descriptor.reset(::open(lockPath.c_str(), kFlags, kLockFileMode));
    if (!descriptor) return UniqueFd();
  }
  if (::fstat(descriptor.get(), &status) != 0) return descriptor;
  if ((status.st_mode & kLockFileMode) != kLockFileMode) ::fchmod(descriptor.get(), (status.st_mode & 07777) | kLockFileMode);
  struct ::stat guardedStatus {};
  if (::geteuid() == 0 && ::stat(guarded.c_str(), &guardedStatus) == 0 &&
      (status.st_uid != guardedStatus.st_uid || status.st_gid != guardedStatus.st_gid) &&
      ::fchown(descriptor.get(), guardedStatus.st_uid, guardedStatus.st_gid) != 0) {
    return UniqueFd();
  }
  return descriptor;
}

// Which file stands at the path: a rewrite puts a new one there. The inode alone does not
// tell: the one a rename frees is soon given to the next temporary file.
struct Identity {
  bool present = false;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t changedSeconds = 0;
  long changedNanoseconds = 0;
  bool operator==(const Identity&) const = default;
};

Identity identityOf(Files& files, const std::string& path) {
  struct ::stat status {};
  if (files.stat(path.c_str(), &status) != 0) return {};
  return {true, status.st_ino, status.st_size, status.st_ctim.tv_sec, status.st_ctim.tv_nsec};
}

}  // namespace

std::string canonicalPath(std::string_view path) {
  std::string canonical;
  std::string_view::size_type at = 0;
  while (at <= path.size()) {
    std::string_view::size_type end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(at, end - at);
    if (!part.empty() && part != ".") {
      if (!canonical.empty() || path.starts_with('/')) canonical += '/';
      canonical += part;
    }
    at = end + 1;
  }
  if (canonical.empty()) return path.starts_with('/') ? "/" : ".";
  return canonical;
}

std::string lockPathBeside(const std::string& path) { return canonicalPath(path) + ".lock"; }

std::string lockPathFor(const std::string& path) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string name = escapedName(canonicalPath(path)) + ".lock";
  if (runtime == nullptr || runtime[0] != '/' || name.size() > NAME_MAX) return lockPathBeside(path);
  std::string runtimeFolder = canonicalPath(runtime);
  std::string folder = (runtimeFolder == "/" ? "" : runtimeFolder) + "/kavelin";
  if (!usableLockFolder(runtimeFolder, folder)) return lockPathBeside(path);
  return folder + "/" + name;
}

FileLock::FileLock(const std::string& path, std::chrono::milliseconds wait) {
  std::string lockPath = lockPathFor(path);
  descriptor_ = openLockFile(lockPath, path);
  // A lock file in the runtime folder that is not ours to use (left by another user's run)
  // is passed over for the one beside the file.
  if (!descriptor_ && lockPath != lockPathBeside(path)) descriptor_ = openLockFile(lockPathBeside(path), path);
  if (!descriptor_) return;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(descriptor_.get(), LOCK_EX | LOCK_NB) == 0) {
      held_ = true;
      return;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return;
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(kLockPoll);
  }
}

FileLock lockQueued(Files& files, const std::string& path, std::chrono::milliseconds queueWait) {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + queueWait;
  Identity before = identityOf(files, path);
  for (;;) {
    FileLock lock(path);
    if (lock.held() || std::chrono::steady_clock::now() >= deadline) return lock;
    Identity now = identityOf(files, path);
    if (now == before) return lock;
    before = now;
  }
}

}  // namespace platform
