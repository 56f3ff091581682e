#pragma once

#include <cstdint>
#include <vector>

#include "platform/log.h"
#include "platform/processes.h"

namespace kavelin {

// The byte with which the parent announces an orderly quit.
inline constexpr std::uint8_t kQuitByte = 0x71;

// Leaves the parent's process group, so that a signal to the parent's group spares the guard.
void detachFromParentGroup(platform::Processes& processes, platform::Log& log);

// Blocks until the parent has exited: in the kernel, or by polling the parent id once a
// second when no exit watch can be set up. Returns at once for a parent already gone.
void waitForParentExit(std::int32_t parentPid, platform::Processes& processes);

// What the parent left on standard input: at most about 4 KiB, read without blocking.
std::vector<std::uint8_t> readParentMessage(platform::Processes& processes);

// True when the message holds the quit byte anywhere.
bool holdsQuitByte(const std::vector<std::uint8_t>& message);

}  // namespace kavelin
