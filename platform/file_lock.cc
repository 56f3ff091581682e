#include "platform/file_lock.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

namespace platform {
namespace {

constexpr std::chrono::milliseconds kLockPoll{10};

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

}  // namespace

std::string lockPathFor(const std::string& path) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string name = escapedName(path) + ".lock";
  if (runtime == nullptr || runtime[0] != '/' || name.size() > NAME_MAX) return path + ".lock";
  std::string folder = std::string(runtime) + "/kavelin";
  // A folder that cannot be made shows when the lock file cannot be opened.
  ::mkdir(folder.c_str(), 0700);
  return folder + "/" + name;
}

FileLock::FileLock(const std::string& path, std::chrono::milliseconds wait) {
  // Never through a link planted at the lock's name, and never blocking on a FIFO there.
  descriptor_.reset(::open(lockPathFor(path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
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

}  // namespace platform
