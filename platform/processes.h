#pragma once

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform {

// One record of the kernel's event queue, in its 64-bit layout.
struct KernelEvent {
  std::uint64_t ident = 0;
  std::int16_t filter = 0;
  std::uint16_t flags = 0;
  std::uint32_t fflags = 0;
  std::int64_t data = 0;
  void* udata = nullptr;
};
// The kernel reads the record by these offsets.
static_assert(sizeof(KernelEvent) == 32);
static_assert(offsetof(KernelEvent, ident) == 0 && offsetof(KernelEvent, filter) == 8 &&
              offsetof(KernelEvent, flags) == 10 && offsetof(KernelEvent, fflags) == 12 &&
              offsetof(KernelEvent, data) == 16 && offsetof(KernelEvent, udata) == 24);

inline constexpr std::int16_t EVFILT_PROC = -5;
inline constexpr std::uint16_t EV_ADD = 0x0001;
inline constexpr std::uint16_t EV_ONESHOT = 0x0010;
inline constexpr std::uint32_t NOTE_EXIT = 0x80000000;
// A process-exit registration as the kernel expects it.
static_assert(EVFILT_PROC == -5 && (EV_ADD | EV_ONESHOT) == 0x0011 && NOTE_EXIT == 0x80000000u);

// The time of day, for what is stored or shown (the simulated hardware's schedules).
using WallClock = std::chrono::system_clock;
// The clock the waits' deadlines are set on: it never jumps, whoever sets the time of day.
using SteadyClock = std::chrono::steady_clock;

// The process calls of POSIX and the kernel event queue. Failures are reported as the
// system reports them: a negative result, with errno set.
class Processes {
 public:
  virtual ~Processes() = default;

  virtual pid_t setsid() = 0;
  virtual pid_t getpgrp() = 0;
  virtual pid_t getpid() = 0;
  virtual int setpgid(pid_t pid, pid_t pgid) = 0;
  virtual pid_t getppid() = 0;

  // A new event queue: a descriptor, or -1.
  virtual int kqueue() = 0;
  // Applies `changes`, then waits for up to `eventCapacity` events (no timeout: without
  // limit). The number of events received, or -1 with errno. Only process-exit
  // registrations (EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT) are served; registering a
  // process that has already ended fails.
  virtual int kevent(int queue, const KernelEvent* changes, int changeCount, KernelEvent* events,
                     int eventCapacity, const timespec* timeout) = 0;
  virtual int close(int descriptor) = 0;

  // Commands and flags as <fcntl.h> numbers them.
  virtual int fcntl(int descriptor, int command, int argument) = 0;
  virtual ssize_t read(int descriptor, void* buffer, std::size_t count) = 0;

  virtual unsigned sleep(unsigned seconds) = 0;
  virtual int usleep(useconds_t microseconds) = 0;
  // The steady clock, the one the deadlines of the polling waits are set on.
  virtual SteadyClock::time_point now() = 0;
};

std::unique_ptr<Processes> makeSystemProcesses();

// Closes every descriptor above standard error, all of them left open by whoever started the
// process (nothing of ours is open yet): a parent that leaked descriptors up to its limit
// would otherwise leave none for the exit watch and the files. Called first thing in main.
void closeInheritedDescriptors();

// The folder of the running executable, where the programs and libraries installed beside it
// are found (in the build tree as in an install); none when it cannot be told.
std::optional<std::string> executableFolder();

}  // namespace platform
