#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>

#include "platform/files.h"
#include "platform/unique_fd.h"
#include "platform/xdg.h"

namespace platform {
namespace {

// Reads to the end; a file that grows past the bound while it is read is not taken either.
FileContents readWhole(int descriptor, std::size_t expected) {
  FileContents contents{FileStatus::contents, {}, 0};
  contents.bytes.reserve(expected);
  std::uint8_t chunk[65536];
  for (;;) {
    ssize_t count = ::read(descriptor, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return {FileStatus::unreadable, {}, errno};
    if (count == 0) return contents;
    if (contents.bytes.size() + static_cast<std::size_t>(count) > kMaxFileSize) return {FileStatus::unreadable, {}, 0};
    contents.bytes.insert(contents.bytes.end(), chunk, chunk + count);
  }
}

// Each missing folder of `path` in turn, with 0777 before the umask, as create_directories
// makes them; but a folder we make keeps read, write and search for its owner whatever the
// umask, or nothing could be put into it.
void makeFolders(const std::string& path, std::error_code& error) {
  constexpr mode_t kOwnerAll = S_IRWXU;
  mode_t mask = processUmask();
  for (std::string::size_type end = path.find('/', 1);; end = path.find('/', end + 1)) {
    std::string prefix = path.substr(0, end);
    if (!prefix.empty() && prefix.back() != '/') {
      if (::mkdir(prefix.c_str(), 0777) == 0) {
        if ((mask & kOwnerAll) != 0) ::chmod(prefix.c_str(), (0777 & ~mask) | kOwnerAll);
      } else if (errno != EEXIST) {
        error = std::error_code(errno, std::generic_category());
        return;
      }
    }
    if (end == std::string::npos) return;
  }
}

class LinuxFiles final : public Files {
 public:
  std::vector<std::string> applicationSupportDirectories() override {
    std::optional<std::string> folder = xdgFolder("XDG_DATA_HOME", ".local/share");
    if (!folder) return {};
    return {*folder};
  }

  FileContents readFile(const std::string& path) override {
    UniqueFd descriptor(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!descriptor) {
      int error = errno;
      bool missing = error == ENOENT || error == ENOTDIR;
      return {missing ? FileStatus::missing : FileStatus::unreadable, {}, error};
    }
    struct ::stat status {};
    if (::fstat(descriptor.get(), &status) != 0) return {FileStatus::unreadable, {}, errno};
    if (!S_ISREG(status.st_mode) || static_cast<std::uintmax_t>(status.st_size) > kMaxFileSize) {
      return {FileStatus::unreadable, {}, 0};
    }
    // A file the process has no memory for cannot be read, like one whose read fails.
    try {
      return readWhole(descriptor.get(), static_cast<std::size_t>(status.st_size));
    } catch (const std::bad_alloc&) {
      return {FileStatus::unreadable, {}, ENOMEM};
    }
  }

  bool createDirectory(const std::string& path, std::string& errorDescription) override {
    std::error_code error;
    // Most often it is there: one look instead of a mkdir per component.
    if (std::filesystem::is_directory(path, error)) return true;
    error.clear();
    makeFolders(path, error);
    if (!error && std::filesystem::is_directory(path, error)) return true;
    if (!error) error = std::make_error_code(std::errc::not_a_directory);
    errorDescription = error.message();
    errno = error.value();
    return false;
  }

  int open(const char* path, int flags, mode_t mode) override { return ::open(path, flags | O_CLOEXEC, mode); }
  ssize_t write(int descriptor, const void* data, std::size_t count) override {
    return ::write(descriptor, data, count);
  }
  int fsync(int descriptor) override { return ::fsync(descriptor); }
  int fchmod(int descriptor, mode_t mode) override { return ::fchmod(descriptor, mode); }
  int fchown(int descriptor, uid_t owner, gid_t group) override { return ::fchown(descriptor, owner, group); }
  int stat(const char* path, struct ::stat* status) override { return ::stat(path, status); }
  int lstat(const char* path, struct ::stat* status) override { return ::lstat(path, status); }
  std::optional<std::string> readlink(const char* path) override {
    std::string target(PATH_MAX, '\0');
    ssize_t length = ::readlink(path, target.data(), target.size());
    if (length < 0) return std::nullopt;
    if (static_cast<std::size_t>(length) == target.size()) {
      errno = ENAMETOOLONG;
      return std::nullopt;
    }
    target.resize(static_cast<std::size_t>(length));
    return target;
  }
  int close(int descriptor) override { return ::close(descriptor); }
  int rename(const char* from, const char* to) override { return ::rename(from, to); }
  int unlink(const char* path) override { return ::unlink(path); }
};

}  // namespace

std::unique_ptr<Files> makeSystemFiles() { return std::make_unique<LinuxFiles>(); }

mode_t processUmask() {
  // Linux shows it in /proc/self/status ("Umask:\t0022") since 4.7.
  UniqueFd status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  char text[4096];
  ssize_t count = status ? ::read(status.get(), text, sizeof text - 1) : -1;
  if (count > 0) {
    text[count] = '\0';
    if (const char* line = std::strstr(text, "\nUmask:")) return static_cast<mode_t>(std::strtoul(line + 7, nullptr, 8)) & 0777;
  }
  // Without /proc the mask can only be had by setting it.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

}  // namespace platform
