#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <ctime>
#include <functional>
#include <optional>
#include <string>

#include "platform/log.h"
#include "platform/unique_fd.h"
#include "platform/unix_socket.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long one line may wait for room in a pipe or socket before it is dropped.
constexpr std::chrono::milliseconds kLineWait{150};
// LOG_USER | LOG_NOTICE.
constexpr int kSyslogPriority = 13;

// One try at sending bytes without blocking: the count sent, or -1 with errno.
using Send = std::function<ssize_t(std::string_view)>;

// Sends the whole of `bytes` through `send`, waiting for room on `descriptor` until
// `deadline`; false when the rest had to be dropped.
bool sendBounded(int descriptor, std::string_view bytes, const Send& send, Clock::time_point deadline) {
  while (!bytes.empty()) {
    ssize_t count = send(bytes);
    if (count > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(count));
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd room{descriptor, POLLOUT, 0};
    if (::poll(&room, 1, static_cast<int>(left.count())) == 0) return false;
  }
  return true;
}

// A pipe or FIFO on standard error may be shared with the parent and its other children, so
// its own description must stay as it is; a description of our own, opened non-blocking,
// writes to the same pipe without ever waiting in the kernel.
bool writeToPipe(std::string_view line, Clock::time_point deadline) {
  UniqueFd own(::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (own) {
    int descriptor = own.get();
    return sendBounded(descriptor, line, [descriptor](std::string_view rest) {
      return ::write(descriptor, rest.data(), rest.size());
    }, deadline);
  }
  // ENXIO: nobody reads the pipe any more.
  if (errno == ENXIO) return false;
  // No /proc, or no descriptor to spare: write on the shared one once there is room. A pipe
  // with room takes up to PIPE_BUF bytes at once; only a writer that fills it between the
  // poll and the write could still hold us up.
  while (!line.empty()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd room{STDERR_FILENO, POLLOUT, 0};
    if (::poll(&room, 1, static_cast<int>(std::max<long long>(left.count(), 0))) != 1 ||
        (room.revents & POLLOUT) == 0) {
      return false;
    }
    ssize_t count = ::write(STDERR_FILENO, line.data(), std::min<std::size_t>(line.size(), PIPE_BUF));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    line.remove_prefix(static_cast<std::size_t>(count));
  }
  return true;
}

// A regular file or a terminal gets every line, as it would from a plain write.
void writeWhole(std::string_view line) {
  while (!line.empty()) {
    ssize_t count = ::write(STDERR_FILENO, line.data(), line.size());
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(count));
  }
}

enum class Sink { none, pipe, socket, whole };

// Decided once, before the run opens any file: were descriptor 2 closed, a file of the run
// could later take its number, and the log must never write into it.
Sink standardErrorSink() {
  struct stat status {};
  if (::fstat(STDERR_FILENO, &status) != 0) return Sink::none;
  if (S_ISFIFO(status.st_mode)) return Sink::pipe;
  if (S_ISSOCK(status.st_mode)) return Sink::socket;
  return Sink::whole;
}

std::string syslogStamp(std::tm local) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%s %2d %02d:%02d:%02d", kMonths[local.tm_mon % 12], local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec);
  return stamp;
}

std::tm localNow(std::chrono::system_clock::time_point now) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  return local;
}

// The socket of the system log, connected for one line and never blocking. glibc's syslog()
// sends on a blocking socket, which stalls for as long as the log daemon does not read.
UniqueFd connectSyslog(const std::string& path, bool& stream) {
  std::optional<sockaddr_un> address = unixSocketAddress(path);
  if (!address) return UniqueFd();
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    UniqueFd socket(::socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket) return socket;
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
      stream = type == SOCK_STREAM;
      return socket;
    }
    if (errno != EPROTOTYPE) break;  // a daemon that listens on a stream socket
  }
  return UniqueFd();
}

// NSLog's layout on standard error: "2026-12-18 12:52:28.123 KavelinGuard[812:812] message".
// The same message goes to syslog as glibc's syslog() with openlog(name, LOG_PID) sends it:
// "<13>Dec 18 12:52:28 KavelinGuard[812]: message".
// The log is best effort: a line that cannot go within a short wait is dropped, and once one
// was, the next ones are not waited for until one goes through again. The log holds no
// descriptor between lines, so that it takes none from the run.
class LinuxLog final : public Log {
 public:
  LinuxLog(std::string syslogSocket, WallTime now) : syslogSocket_(std::move(syslogSocket)), now_(std::move(now)) {}

  void write(std::string_view message) override {
    // A line that cannot get the memory to be laid out is dropped, as one that cannot be sent.
    try {
      std::chrono::system_clock::time_point now = now_();
      std::tm local = localNow(now);
      std::string line = nsLogPrefix(now, local);
      line.append(message);
      line += '\n';
      writeStandardError(line);
      writeSyslog(message, local);
    } catch (const std::exception&) {
    }
  }

 private:
  Clock::time_point deadline(bool stuck) const { return stuck ? Clock::now() : Clock::now() + kLineWait; }

  void writeStandardError(std::string_view line) {
    bool sent = true;
    switch (sink_) {
      case Sink::none:
        return;
      case Sink::whole:
        writeWhole(line);
        return;
      case Sink::pipe:
        sent = writeToPipe(line, deadline(stderrStuck_));
        break;
      case Sink::socket:
        sent = sendBounded(STDERR_FILENO, line, [](std::string_view rest) {
          return ::send(STDERR_FILENO, rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        }, deadline(stderrStuck_));
        break;
    }
    stderrStuck_ = !sent;
  }

  void writeSyslog(std::string_view message, const std::tm& local) {
    bool stream = false;
    UniqueFd socket = connectSyslog(syslogSocket_, stream);
    if (!socket) return;
    std::string datagram = "<" + std::to_string(kSyslogPriority) + ">" + syslogStamp(local) + " " +
                           program_invocation_short_name + "[" + std::to_string(::getpid()) + "]: ";
    datagram.append(message);
    if (stream) datagram += '\0';  // the record's end on a stream
    int descriptor = socket.get();
    syslogStuck_ = !sendBounded(descriptor, datagram, [descriptor](std::string_view rest) {
      return ::send(descriptor, rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }, deadline(syslogStuck_));
  }

  static std::string nsLogPrefix(std::chrono::system_clock::time_point now, const std::tm& local) {
    auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    char stamp[64];
    std::size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    char rest[96];
    std::snprintf(rest, sizeof rest, ".%03lld %s[%ld:%ld] ", static_cast<long long>(milliseconds),
                  program_invocation_short_name, static_cast<long>(::getpid()),
                  static_cast<long>(::syscall(SYS_gettid)));
    return std::string(stamp, length) + rest;
  }

  std::string syslogSocket_;
  WallTime now_;
  Sink sink_ = standardErrorSink();
  bool stderrStuck_ = false;
  bool syslogStuck_ = false;
};

}  // namespace

std::unique_ptr<Log> makeSystemLog(const std::string& syslogSocket, WallTime now) {
  // A reader of standard error that has gone must not kill the run: the write fails with
  // EPIPE instead, and the line is dropped. No handler is installed.
  ::signal(SIGPIPE, SIG_IGN);
  return std::make_unique<LinuxLog>(syslogSocket, std::move(now));
}

std::unique_ptr<Log> makeSystemLog() { return makeSystemLog("/dev/log"); }

}  // namespace platform
