#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/log.h"
#include "platform/processes.h"

namespace kavelin {

using Pids = std::vector<std::int32_t>;

// The mark file's path; none when the platform names no Application Support folder.
std::optional<std::string> handoverFileURL(platform::Files& files);

// The pids in the file, in file order; empty when there is no location or no readable file.
Pids loadHandoverPids(platform::Files& files);

// UTF-8 bytes as code points, each ill-formed sequence (its maximal subpart) replaced by
// U+FFFD; the byte that ends an ill-formed sequence is read afresh, so it is never lost.
std::u32string decodeUtf8Lossy(std::span<const std::uint8_t> bytes);

// One pid per line; lines that are not a pid greater than 1 are skipped.
Pids parseHandoverPids(std::u32string_view text);

// Each pid on a line of its own, every line ended by LF.
std::string formatHandoverPids(const Pids& pids);

// The list without any entry equal to `pid`.
Pids removingPid(const Pids& pids, std::int32_t pid);

// Rewrites the file with `pids` atomically, or removes it for an empty list. True when the
// file now holds exactly that list (or is gone for an empty one).
bool saveHandoverPids(const Pids& pids, platform::Files& files, platform::Processes& processes, platform::Log& log);

}  // namespace kavelin
