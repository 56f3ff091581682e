#pragma once

#include <optional>
#include <string>

namespace platform {

// An XDG base folder: the variable's value when it is an absolute path, else
// `fallbackUnderHome` below the home folder ($HOME, else the user's entry in the password
// database); none when neither can be had.
std::optional<std::string> xdgFolder(const char* variable, const char* fallbackUnderHome);

}  // namespace platform
