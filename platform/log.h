#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

// The system log (NSLog): one whole line per message, taken as it stands. Best effort: a
// line that cannot be written at once, or within a short wait, is dropped; writing never
// stops or stalls the process.
class Log {
 public:
  virtual ~Log() = default;
  virtual void write(std::string_view message) = 0;
};

// Made first thing in the process: from then on a write to a pipe without a reader fails
// instead of raising SIGPIPE.
std::unique_ptr<Log> makeSystemLog();
// The same with the system log's socket elsewhere than /dev/log, and the time each line is
// stamped with taken from `now`.
using WallTime = std::function<std::chrono::system_clock::time_point()>;
std::unique_ptr<Log> makeSystemLog(const std::string& syslogSocket, WallTime now = std::chrono::system_clock::now);

}  // namespace platform
