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
#include "platform/utf8.h"

namespace kavelin {

using Pids = std::vector<std::int32_t>;

// The mark file's bytes are decoded with the project's one lossy decoder.
using platform::decodeUtf8Lossy;

// The mark file's path; none when the platform names no Application Support folder.
std::optional<std::string> handoverFileURL(platform::Files& files);

// The pids in the file, in file order; empty when there is no location or no readable file.
Pids loadHandoverPids(platform::Files& files);

// The pids in the file as loadHandoverPids reads them, but none when the file is there and
// cannot be read (a missing file, or no location, is the empty list).
std::optional<Pids> readHandoverPids(platform::Files& files);

// One pid per line; lines that are not a pid greater than 1 are skipped.
Pids parseHandoverPids(std::u32string_view text);

// Each pid on a line of its own, every line ended by LF.
std::string formatHandoverPids(const Pids& pids);

// The list without any entry equal to `pid`.
Pids removingPid(const Pids& pids, std::int32_t pid);

// Rewrites the file with `pids` atomically, or removes it for an empty list. True when the
// file now holds exactly that list (or is gone for an empty one).
bool saveHandoverPids(const Pids& pids, platform::Files& files, platform::Processes& processes, platform::Log& log);

// Removes every mark of `pid` from the file, keeping the marks others added meanwhile: under
// the marks lock, reads the file again and saves it without `pid`. When that read fails,
// `firstRead` (the list read at the start) is saved without `pid` instead, and the file is left
// as it is if nothing would remain. The result is saveHandoverPids's, false when nothing was saved.
bool consumeHandoverMark(std::int32_t pid, const Pids& firstRead, platform::Files& files,
                         platform::Processes& processes, platform::Log& log);

// What an addition of marks came to: `error` 0, or why not, with the step that failed.
struct MarksAdded {
  enum class Failed { nothing, location, read, save } failed = Failed::nothing;
  int error = 0;
};

// Appends `pids` to the file, keeping every mark already there and those that guards remove
// meanwhile: under the marks lock (waited for as consumeHandoverMark waits), reads the file again
// and saves it with `pids` after its own. Fails with ENOENT when there is no location; at the
// read with its errno, or EBADMSG when no call failed (not a regular file, past the bound), when
// the file is there and cannot be read, which then stays as it is; else at the save with its
// errno, logged as saveHandoverPids logs it.
MarksAdded addHandoverMarks(const Pids& pids, platform::Files& files, platform::Processes& processes,
                            platform::Log& log);

}  // namespace kavelin
