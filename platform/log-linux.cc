#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/log.h"

namespace platform {
namespace {

// NSLog's layout on standard error: "2026-12-18 12:52:28.123 KavelinGuard[812:812] message".
// The same line goes to syslog, always as data, never as a format.
class LinuxLog final : public Log {
 public:
  void write(std::string_view message) override {
    std::string line = prefix();
    line.append(message);
    line += '\n';
    for (std::string_view rest = line; !rest.empty();) {
      ssize_t count = ::write(STDERR_FILENO, rest.data(), rest.size());
      if (count <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(count));
    }
    std::string text(message);
    ::syslog(LOG_NOTICE, "%s", text.c_str());
  }

 private:
  static std::string prefix() {
    using std::chrono::system_clock;
    system_clock::time_point now = system_clock::now();
    std::time_t seconds = system_clock::to_time_t(now);
    auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char stamp[64];
    std::size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    char rest[96];
    std::snprintf(rest, sizeof rest, ".%03lld %s[%ld:%ld] ", static_cast<long long>(milliseconds),
                  program_invocation_short_name, static_cast<long>(::getpid()),
                  static_cast<long>(::syscall(SYS_gettid)));
    return std::string(stamp, length) + rest;
  }
};

}  // namespace

std::unique_ptr<Log> makeSystemLog() { return std::make_unique<LinuxLog>(); }

}  // namespace platform
