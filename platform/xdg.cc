/*
 * Finds a user's folder from an environment variable, else under the home folder, accepting only
 * absolute paths from either.
 */
#include "platform/xdg.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace platform {

std::optional<std::string> xdgFolder(const char* variable, const char* fallbackUnderHome) {
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
    return std::string(value);
  }
  const char* home = std::getenv("HOME");
  // An unset, empty or relative HOME gives way to the user database's pw_dir, which must pass the
  // same test.
  if (home == nullptr || home[0] != '/') {
    const passwd* user = ::getpwuid(::getuid());
    home = user != nullptr ? user->pw_dir : nullptr;
  }
  if (home == nullptr || home[0] != '/') return std::nullopt;
  std::string folder(home);
  if (folder.back() != '/') folder += '/';
  return folder + fallbackUnderHome;
}

}  // namespace platform
