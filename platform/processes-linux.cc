#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/auxv.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "platform/files.h"
#include "platform/processes.h"

namespace platform {
namespace {

// Linux has no kernel event queue with a process filter: an epoll set stands in for the
// queue, and a pidfd, readable once its process has ended, for the exit registration.
class LinuxProcesses final : public Processes {
 public:
  ~LinuxProcesses() override {
    for (const auto& [queue, watches] : watches_) {
      for (const auto& [descriptor, pid] : watches) ::close(descriptor);
    }
  }

  pid_t setsid() override { return ::setsid(); }
  pid_t getpgrp() override { return ::getpgrp(); }
  pid_t getpid() override { return ::getpid(); }
  int setpgid(pid_t pid, pid_t pgid) override { return ::setpgid(pid, pgid); }
  pid_t getppid() override { return ::getppid(); }

  int kqueue() override {
    int queue = ::epoll_create1(EPOLL_CLOEXEC);
    if (queue >= 0) watches_[queue];
    return queue;
  }

  int kevent(int queue, const KernelEvent* changes, int changeCount, KernelEvent* events, int eventCapacity,
             const timespec* timeout) override {
    auto found = watches_.find(queue);
    if (found == watches_.end() || changeCount < 0 || eventCapacity < 0) {
      errno = EBADF;
      return -1;
    }
    for (int i = 0; i < changeCount; ++i) {
      if (addExitWatch(queue, found->second, changes[i]) != 0) return -1;
    }
    if (eventCapacity == 0) return 0;
    return waitForExits(queue, found->second, events, eventCapacity, timeout);
  }

  int close(int descriptor) override {
    if (auto found = watches_.find(descriptor); found != watches_.end()) {
      for (const auto& [pidDescriptor, pid] : found->second) ::close(pidDescriptor);
      watches_.erase(found);
    }
    return ::close(descriptor);
  }

  int fcntl(int descriptor, int command, int argument) override { return ::fcntl(descriptor, command, argument); }
  ssize_t read(int descriptor, void* buffer, std::size_t count) override { return ::read(descriptor, buffer, count); }
  unsigned sleep(unsigned seconds) override { return ::sleep(seconds); }
  int usleep(useconds_t microseconds) override { return ::usleep(microseconds); }
  SteadyClock::time_point now() override { return SteadyClock::now(); }

 private:
  using Watches = std::map<int, pid_t>;  // pidfd -> process id

  static int addExitWatch(int queue, Watches& watches, const KernelEvent& change) {
    if (change.filter != EVFILT_PROC || (change.flags & EV_ADD) == 0 || change.fflags != NOTE_EXIT ||
        change.ident == 0 || change.ident > 0x7fffffff) {
      errno = EINVAL;
      return -1;
    }
    pid_t pid = static_cast<pid_t>(change.ident);
    // ESRCH once the process has ended and been reaped. (glibc 2.36's wrapper lacks C linkage.)
    int descriptor = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (descriptor < 0) return -1;
    epoll_event event{};
    event.events = EPOLLIN | ((change.flags & EV_ONESHOT) != 0 ? EPOLLONESHOT : 0u);
    event.data.fd = descriptor;
    if (::epoll_ctl(queue, EPOLL_CTL_ADD, descriptor, &event) != 0) {
      int error = errno;
      ::close(descriptor);
      errno = error;
      return -1;
    }
    watches[descriptor] = pid;
    return 0;
  }

  static int waitForExits(int queue, Watches& watches, KernelEvent* events, int capacity, const timespec* timeout) {
    int milliseconds = -1;
    if (timeout != nullptr) {
      milliseconds = static_cast<int>(timeout->tv_sec * 1000 + timeout->tv_nsec / 1000000);
    }
    epoll_event ready[16];
    int count = ::epoll_wait(queue, ready, capacity < 16 ? capacity : 16, milliseconds);
    for (int i = 0; i < count; ++i) {
      int descriptor = ready[i].data.fd;
      events[i] = KernelEvent{};
      events[i].ident = static_cast<std::uint64_t>(watches[descriptor]);
      events[i].filter = EVFILT_PROC;
      events[i].fflags = NOTE_EXIT;
    }
    return count;
  }

  std::map<int, Watches> watches_;  // queue -> its exit watches
};

}  // namespace

std::unique_ptr<Processes> makeSystemProcesses() { return std::make_unique<LinuxProcesses>(); }

void closeInheritedDescriptors() {
  if (::close_range(STDERR_FILENO + 1, ~0u, 0) == 0) return;
  // Kernels before 5.9: one by one, up to the limit that bounds every descriptor number.
  rlimit limit{};
  rlim_t end = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536 ? limit.rlim_cur : 65536;
  for (rlim_t descriptor = STDERR_FILENO + 1; descriptor < end; ++descriptor) ::close(static_cast<int>(descriptor));
}

std::optional<std::string> executableFolder() {
  char buffer[PATH_MAX];
  ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (length > 0 && static_cast<std::size_t>(length) < sizeof buffer) {
    return folderOf(std::string(buffer, static_cast<std::size_t>(length)));
  }
  // Without /proc (hidden, or not mounted): the path the kernel ran, from the auxiliary
  // vector, taken from the working folder when relative (the programs never change it) and
  // with its links resolved, as /proc/self/exe gives it.
  const char* ran = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  if (ran == nullptr || ran[0] == '\0') return std::nullopt;
  std::string path(ran);
  if (path[0] != '/') {
    if (::getcwd(buffer, sizeof buffer) == nullptr) return std::nullopt;
    path = std::string(buffer) + "/" + path;
  }
  if (::realpath(path.c_str(), buffer) != nullptr) path = buffer;
  return folderOf(path);
}

}  // namespace platform
