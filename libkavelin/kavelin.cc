// The C functions of kavelin.h: thin wrappers over the record operations and the guard's start
// and quit. No C++ exception and no C++ type crosses: each entry point catches, and gives an
// errno value; errno itself is left as the caller had it.

#include "kavelin.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>

#include "libkavelin/records.h"
#include "platform/files.h"

extern char** environ;

namespace {

// Threads of one process take turns with the suite, and with the mark file: between processes
// the files' locks order the writers, but a thread that went on without the lock would share
// its temporary file's name ("<file>.<pid>.tmp") with the process's other threads.
std::mutex suiteTurn;
std::mutex marksTurn;

// errno as the caller had it, put back when the call returns.
class KeptErrno {
 public:
  KeptErrno() : saved_(errno) {}
  ~KeptErrno() { errno = saved_; }
  KeptErrno(const KeptErrno&) = delete;
  KeptErrno& operator=(const KeptErrno&) = delete;

 private:
  int saved_;
};

// The operation's result, or the errno of what it threw: ENOMEM for a failed allocation, a
// system error's own errno, EIO for anything else.
template <typename Operation>
int caught(Operation operation) noexcept {
  try {
    return operation();
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  } catch (const std::system_error& error) {
    return error.code().category() == std::generic_category() && error.code().value() != 0 ? error.code().value() : EIO;
  } catch (...) {
    return EIO;
  }
}

template <typename Operation>
int guarded(std::mutex& turn, Operation operation) noexcept {
  KeptErrno kept;
  return caught([&] {
    std::lock_guard<std::mutex> hold(turn);
    std::unique_ptr<platform::Files> files = platform::makeSystemFiles();
    return operation(*files);
  });
}

// The guard installed with this library: the same path from the library's folder as from the
// install's library folder to its guard, so that an install in any prefix finds its own.
std::string installedGuard() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(&kavelin_guard_start), &info) != 0 && info.dli_fname != nullptr) {
    std::string library(info.dli_fname);
    std::string::size_type slash = library.find_last_of('/');
    if (slash != std::string::npos) return library.substr(0, slash + 1) + KAVELIN_GUARD_FROM_LIBRARY;
  }
  return KAVELIN_INSTALLED_GUARD;
}

// A pipe end moved above the standard descriptors, still close-on-exec: with 0, 1 or 2 closed
// when we were called, pipe2 may give one of them, and the read end's dup2 onto 0 would then
// leave the guard's copy close-on-exec (or hand it a standard output it does not expect).
int aboveStandard(int descriptor) {
  if (descriptor > STDERR_FILENO) return descriptor;
  int moved = ::fcntl(descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  int error = errno;
  ::close(descriptor);
  errno = error;
  return moved;
}

// How the guard is started: the file actions and attributes, destroyed with the settings.
struct SpawnSettings {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  bool actionsMade = false;
  bool attributesMade = false;
  int error = 0;

  explicit SpawnSettings(int readEnd) {
    actionsMade = (error = ::posix_spawn_file_actions_init(&actions)) == 0;
    if (error == 0) attributesMade = (error = ::posix_spawnattr_init(&attributes)) == 0;
    if (error != 0) return;
    sigset_t all, none;
    ::sigfillset(&all);
    ::sigemptyset(&none);
    int steps[] = {
        // dup2 clears close-on-exec on the guard's copy; its standard error stays ours, its log.
        ::posix_spawn_file_actions_adddup2(&actions, readEnd, STDIN_FILENO),
        ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0),
        ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1),
        // Whatever the caller ignores or blocks, the guard starts as any program expects to.
        ::posix_spawnattr_setsigdefault(&attributes, &all),
        ::posix_spawnattr_setsigmask(&attributes, &none),
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK),
    };
    for (int step : steps) {
      if (error == 0) error = step;
    }
  }
  ~SpawnSettings() {
    if (attributesMade) ::posix_spawnattr_destroy(&attributes);
    if (actionsMade) ::posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;
};

int startGuard(const char* guard, kavelin_guard* out) {
  const std::string path = guard != nullptr ? std::string(guard) : installedGuard();
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
  ends[0] = aboveStandard(ends[0]);
  ends[1] = aboveStandard(ends[1]);
  if (ends[0] < 0 || ends[1] < 0) {
    int error = errno;
    if (ends[0] >= 0) ::close(ends[0]);
    if (ends[1] >= 0) ::close(ends[1]);
    return error;
  }
  const std::string parent = std::to_string(::getpid());
  char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("--parent"), const_cast<char*>(parent.c_str()),
                  nullptr};
  pid_t pid = 0;
  int error = 0;
  {
    SpawnSettings settings(ends[0]);
    error = settings.error;
    if (error == 0) error = ::posix_spawn(&pid, path.c_str(), &settings.actions, &settings.attributes, argv, environ);
  }
  ::close(ends[0]);
  if (error != 0) {
    ::close(ends[1]);
    return error;
  }
  out->pid = pid;
  out->fd = ends[1];
  return 0;
}

// Writes the quit byte with SIGPIPE blocked for this thread; a SIGPIPE that the write raises
// is taken back before the mask is restored, one that was pending already is left pending.
int writeQuit(int descriptor) {
  sigset_t pipeSignal, previous, pending;
  ::sigemptyset(&pipeSignal);
  ::sigaddset(&pipeSignal, SIGPIPE);
  int error = ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  if (error != 0) return error;
  ::sigpending(&pending);
  const bool pendingBefore = ::sigismember(&pending, SIGPIPE) == 1;
  // The pipe is ours alone; never blocking on it, a full one gives EAGAIN.
  int flags = ::fcntl(descriptor, F_GETFL);
  if (flags >= 0) ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK);
  ssize_t written;
  do {
    written = ::write(descriptor, "q", 1);
  } while (written < 0 && errno == EINTR);
  error = written == 1 ? 0 : (written < 0 ? errno : EIO);
  if (error == EPIPE && !pendingBefore) {
    const timespec now{0, 0};
    while (::sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return error;
}

}  // namespace

// Everything else is built hidden; the version script exports these alone as well.
#pragma GCC visibility push(default)
extern "C" {

int kavelin_guard_start(const char* guard, struct kavelin_guard* out) {
  KeptErrno kept;
  if (out == nullptr) return EINVAL;
  return caught([&] { return startGuard(guard, out); });
}

int kavelin_guard_quit(struct kavelin_guard* guard) {
  KeptErrno kept;
  if (guard == nullptr) return EINVAL;
  if (guard->fd < 0) return EBADF;
  int error = writeQuit(guard->fd);
  // Closed whatever the write gave: a failed close (EINTR included) has closed it all the same.
  ::close(guard->fd);
  guard->fd = -1;
  return error;
}

int kavelin_record_mute(const char* uid, uint32_t element) {
  if (uid == nullptr) return EINVAL;
  return guarded(suiteTurn, [&](platform::Files& files) { return libkavelin::recordMute(files, uid, element); });
}

int kavelin_record_volume(const char* uid, uint32_t element, float original) {
  if (uid == nullptr || !std::isfinite(original)) return EINVAL;
  return guarded(suiteTurn,
                 [&](platform::Files& files) { return libkavelin::recordVolume(files, uid, element, original); });
}

int kavelin_forget_mute(const char* uid, uint32_t element) {
  if (uid == nullptr) return EINVAL;
  return guarded(suiteTurn, [&](platform::Files& files) { return libkavelin::forgetMute(files, uid, element); });
}

int kavelin_forget_volume(const char* uid, uint32_t element) {
  if (uid == nullptr) return EINVAL;
  return guarded(suiteTurn, [&](platform::Files& files) { return libkavelin::forgetVolume(files, uid, element); });
}

int kavelin_forget_device(const char* uid) {
  if (uid == nullptr) return EINVAL;
  return guarded(suiteTurn, [&](platform::Files& files) { return libkavelin::forgetDevice(files, uid); });
}

int kavelin_record_bluetooth_cut(int cut) {
  return guarded(suiteTurn, [&](platform::Files& files) { return libkavelin::recordBluetoothCut(files, cut != 0); });
}

int kavelin_hand_over(pid_t old_instance) {
  if (old_instance <= 1) return EINVAL;
  return guarded(marksTurn, [&](platform::Files& files) { return libkavelin::handOver(files, old_instance); });
}

}  // extern "C"
#pragma GCC visibility pop
