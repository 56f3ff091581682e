#pragma once

// The library's operations in C++, over the platform's Files so that the tests can make any
// file call fail. Each gives 0 or an errno value, as the C functions of kavelin.h do, and may
// throw (std::bad_alloc above all): the C layer catches.

#include <sys/types.h>

#include <cstdint>
#include <string_view>

#include "platform/files.h"

namespace libkavelin {

int recordMute(platform::Files& files, std::string_view uid, std::uint32_t element);
int recordVolume(platform::Files& files, std::string_view uid, std::uint32_t element, float original);
int forgetMute(platform::Files& files, std::string_view uid, std::uint32_t element);
int forgetVolume(platform::Files& files, std::string_view uid, std::uint32_t element);
int forgetDevice(platform::Files& files, std::string_view uid);
int recordBluetoothCut(platform::Files& files, bool cut);
int handOver(platform::Files& files, pid_t oldInstance);

}  // namespace libkavelin
