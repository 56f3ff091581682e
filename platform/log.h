#pragma once

#include <memory>
#include <string_view>

namespace platform {

// The system log (NSLog): one whole line per message, taken as it stands.
class Log {
 public:
  virtual ~Log() = default;
  virtual void write(std::string_view message) = 0;
};

std::unique_ptr<Log> makeSystemLog();

}  // namespace platform
