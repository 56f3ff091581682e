#include "platform/xdg.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace platform {
namespace {

// The user's entry in the password database; getpwuid_r, since getpwuid's buffer is shared by
// every thread of the process.
std::optional<std::string> homeOfUser() {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  passwd entry {};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

}  // namespace

std::optional<std::string> xdgFolder(const char* variable, const char* fallbackUnderHome) {
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
    return std::string(value);
  }
  std::optional<std::string> home;
  if (const char* variableHome = std::getenv("HOME"); variableHome != nullptr && variableHome[0] == '/') {
    home = variableHome;
  } else {
    home = homeOfUser();
  }
  if (!home || home->empty() || home->front() != '/') return std::nullopt;
  std::string folder = std::move(*home);
  if (folder.back() != '/') folder += '/';
  return folder + fallbackUnderHome;
}

}  // namespace platform
