#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/files.h"
#include "platform/xdg.h"

namespace platform {
namespace {

class LinuxFiles final : public Files {
 public:
  std::vector<std::string> applicationSupportDirectories() override {
    std::optional<std::string> folder = xdgFolder("XDG_DATA_HOME", ".local/share");
    if (!folder) return {};
    return {*folder};
  }

  std::optional<std::vector<std::uint8_t>> contentsAtPath(const std::string& path) override {
    int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return std::nullopt;
    std::vector<std::uint8_t> contents;
    std::uint8_t chunk[16384];
    for (;;) {
      ssize_t count = ::read(descriptor, chunk, sizeof chunk);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) {
        ::close(descriptor);
        return std::nullopt;
      }
      if (count == 0) break;
      contents.insert(contents.end(), chunk, chunk + count);
    }
    ::close(descriptor);
    return contents;
  }

  bool createDirectory(const std::string& path, std::string& errorDescription) override {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (!error && std::filesystem::is_directory(path, error)) return true;
    if (!error) error = std::make_error_code(std::errc::not_a_directory);
    errorDescription = error.message();
    return false;
  }

  int open(const char* path, int flags, mode_t mode) override { return ::open(path, flags | O_CLOEXEC, mode); }
  ssize_t write(int descriptor, const void* data, std::size_t count) override {
    return ::write(descriptor, data, count);
  }
  int fsync(int descriptor) override { return ::fsync(descriptor); }
  int fchmod(int descriptor, mode_t mode) override { return ::fchmod(descriptor, mode); }
  int close(int descriptor) override { return ::close(descriptor); }
  int rename(const char* from, const char* to) override { return ::rename(from, to); }
  int unlink(const char* path) override { return ::unlink(path); }
};

}  // namespace

std::unique_ptr<Files> makeSystemFiles() { return std::make_unique<LinuxFiles>(); }

}  // namespace platform
