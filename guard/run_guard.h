#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace kavelin {

// The parent's pid from `--parent <pid>` as the first two arguments (element 0 is the
// program's path); none unless it is a decimal greater than 1.
std::optional<std::int32_t> parseParentPid(const std::vector<std::string>& arguments);

// The guard's whole life: waits for the parent, then restores what it left changed.
// Gives the exit status: 64 for a missing or unusable parent pid, 0 otherwise.
int runGuard(const std::vector<std::string>& arguments, const platform::Platform& platform);

}  // namespace kavelin
