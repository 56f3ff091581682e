#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform {

// The file manager's calls and the POSIX file calls. POSIX-style calls report failure as
// the system does: a negative result, with errno set.
class Files {
 public:
  virtual ~Files() = default;

  // The user's Application Support folders, most relevant first; empty when there is none.
  virtual std::vector<std::string> applicationSupportDirectories() = 0;
  // The whole file, or none when it is missing or cannot be read.
  virtual std::optional<std::vector<std::uint8_t>> contentsAtPath(const std::string& path) = 0;
  // Makes the folder and any missing parents; true also when it exists already. On failure,
  // false and a description of the error for people.
  virtual bool createDirectory(const std::string& path, std::string& errorDescription) = 0;

  virtual int open(const char* path, int flags, mode_t mode) = 0;
  virtual ssize_t write(int descriptor, const void* data, std::size_t count) = 0;
  virtual int fsync(int descriptor) = 0;
  virtual int fchmod(int descriptor, mode_t mode) = 0;
  virtual int close(int descriptor) = 0;
  virtual int rename(const char* from, const char* to) = 0;
  virtual int unlink(const char* path) = 0;
};

std::unique_ptr<Files> makeSystemFiles();

// The folder part of a path ("." when it has none).
std::string folderOf(const std::string& path);

enum class FileMode { beforeUmask, exact };

struct ReplaceOptions {
  mode_t mode = 0600;
  FileMode modeRule = FileMode::beforeUmask;
  pid_t ownPid = 0;  // names the temporary file: "<path>.<ownPid>.tmp"
};

// The temporary file that `replaceFileAtomically` uses for `path`: "<path>.<ownPid>.tmp", in
// the same folder, so that two processes never write the same one.
std::string temporaryPathFor(const std::string& path, pid_t ownPid);

// Replaces `path` with `bytes` so that a reader sees the old contents or the new ones in
// full: the temporary file is opened with O_WRONLY | O_CREAT | O_TRUNC and the mode, written
// in one call, flushed and closed, renamed onto `path`, and the folder is flushed. On failure,
// `error` is the errno that the failed step left (after a short write that set none, whatever
// errno held then). The temporary file is removed on every failure after it was opened;
// `path` is then untouched.
struct ReplaceResult {
  bool replaced = false;
  int error = 0;
};
ReplaceResult replaceFileAtomically(Files& files, const std::string& path, std::span<const std::uint8_t> bytes,
                                    const ReplaceOptions& options);

}  // namespace platform
