#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// No real suite, mark file or state file comes near this; anything larger is not one of them.
inline constexpr std::size_t kMaxFileSize = std::size_t{64} << 20;

enum class FileStatus {
  contents,    // read whole
  missing,     // ENOENT or ENOTDIR: nothing there
  unreadable,  // anything else: not a regular file, too large, a failed open or read
};

struct FileContents {
  FileStatus status = FileStatus::missing;
  std::vector<std::uint8_t> bytes{};  // only with `contents`
  int error = 0;                      // the errno of a failed call, 0 when none failed
};

// The file manager's calls and the POSIX file calls. POSIX-style calls report failure as
// the system does: a negative result, with errno set.
class Files {
 public:
  virtual ~Files() = default;

  // The user's Application Support folders, most relevant first; empty when there is none.
  virtual std::vector<std::string> applicationSupportDirectories() = 0;
  // The whole of a regular file. Opened without blocking (a FIFO in the file's place must not
  // stop the reader), checked to be a regular file, read up to kMaxFileSize.
  virtual FileContents readFile(const std::string& path) = 0;
  // The whole file, or none when it is missing or cannot be read.
  std::optional<std::vector<std::uint8_t>> contentsAtPath(const std::string& path);
  // Makes the folder and any missing parents; true also when it exists already. On failure,
  // false, errno set, and a description of the error for people.
  virtual bool createDirectory(const std::string& path, std::string& errorDescription) = 0;

  virtual int open(const char* path, int flags, mode_t mode) = 0;
  virtual ssize_t write(int descriptor, const void* data, std::size_t count) = 0;
  virtual int fsync(int descriptor) = 0;
  virtual int fchmod(int descriptor, mode_t mode) = 0;
  virtual int fchown(int descriptor, uid_t owner, gid_t group) = 0;
  virtual int stat(const char* path, struct ::stat* status) = 0;
  virtual int lstat(const char* path, struct ::stat* status) = 0;
  // The target of a symbolic link, or none (errno set).
  virtual std::optional<std::string> readlink(const char* path) = 0;
  virtual int close(int descriptor) = 0;
  virtual int rename(const char* from, const char* to) = 0;
  virtual int unlink(const char* path) = 0;
};

std::unique_ptr<Files> makeSystemFiles();

// The process's file-mode creation mask, read without changing it: umask(2) can only be read
// by setting it, and a mask set to 0 for a moment would give a file that another thread
// creates meanwhile the wrong mode.
mode_t processUmask();

// The folder part of a path ("." when it has none).
std::string folderOf(const std::string& path);

// How the replacement's permission bits are set: `mode` before the umask, `mode` exactly, or
// the replaced file's own bits exactly (`mode` before the umask when there is no file yet).
enum class FileMode { beforeUmask, exact, keepExisting };

struct ReplaceOptions {
  mode_t mode = 0600;
  FileMode modeRule = FileMode::beforeUmask;
  pid_t ownPid = 0;  // names the temporary file: "<path>.<ownPid>.tmp"
  // A stale file of the temporary's name is removed first and the temporary is made with
  // O_EXCL, so that nothing already at that name is ever written through.
  bool exclusive = false;
  // The owner and group the replacement gets in place of those of the file at `path` (which
  // `stat` finds through a link): for a link that is replaced itself, its own.
  std::optional<std::pair<uid_t, gid_t>> owner{};
};

// The file a rewrite of `path` replaces, so that a symbolic link there (as dotfile managers
// make them) stays: the link's final target, when that is a regular file and it and every
// link on the way belong to the owner of the first link; else none, and `path` itself is
// replaced. Whoever runs the rewrite, root included, never writes through a link into another
// user's file. `linkOwner` gets the owner and group of the link at `path`, when there is one.
std::optional<std::string> linkTargetToReplace(Files& files, const std::string& path,
                                               std::optional<std::pair<uid_t, gid_t>>& linkOwner);

// The temporary file that `replaceFileAtomically` uses for `path`: "<path>.<ownPid>.tmp", in
// the same folder, so that two processes never write the same one.
std::string temporaryPathFor(const std::string& path, pid_t ownPid);

// Replaces `path` with `bytes` so that a reader sees the old contents or the new ones in
// full: the temporary file is opened with O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC
// and the mode, given the owner and group of the file it replaces, written in one call,
// flushed and closed, renamed onto `path`, and the folder is flushed. On failure,
// `error` is the errno that the failed step left (after a short write that set none, whatever
// errno held then). More than kMaxFileSize bytes are not written at all (EFBIG): no reader would
// take the file. Under any umask the owner keeps read and write on a new file. The temporary file is removed on every failure after it was opened;
// `path` is then untouched.
struct ReplaceResult {
  bool replaced = false;
  int error = 0;
};
ReplaceResult replaceFileAtomically(Files& files, const std::string& path, std::span<const std::uint8_t> bytes,
                                    const ReplaceOptions& options);

}  // namespace platform
