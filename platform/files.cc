#include "platform/files.h"

#include <fcntl.h>

#include <cerrno>
#include <string>

namespace platform {

std::string folderOf(const std::string& path) {
  std::string::size_type slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string temporaryPathFor(const std::string& path, pid_t ownPid) {
  return path + "." + std::to_string(ownPid) + ".tmp";
}

ReplaceResult replaceFileAtomically(Files& files, const std::string& path, std::span<const std::uint8_t> bytes,
                                    const ReplaceOptions& options) {
  const std::string temporaryPath = temporaryPathFor(path, options.ownPid);
  const mode_t mode = options.mode;
  int descriptor = files.open(temporaryPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (descriptor < 0) return {false, errno};

  // The first step that fails decides the errno that is reported.
  bool written = true;
  int failure = 0;
  if (options.modeRule == FileMode::exact && files.fchmod(descriptor, mode) != 0) {
    written = false;
    failure = errno;
  }
  if (written) {
    ssize_t count = files.write(descriptor, bytes.data(), bytes.size());
    if (count < 0 || static_cast<std::size_t>(count) != bytes.size()) {
      written = false;
      failure = errno;  // a short write may have set none: then whatever errno holds
    }
    if (files.fsync(descriptor) != 0 && written) {
      written = false;
      failure = errno;
    }
  }
  files.close(descriptor);

  if (written && files.rename(temporaryPath.c_str(), path.c_str()) == 0) {
    // Without flushing the folder a power loss could still lose the new directory entry.
    int folder = files.open(folderOf(path).c_str(), O_RDONLY, 0);
    if (folder >= 0) {
      files.fsync(folder);
      files.close(folder);
    }
    return {true, 0};
  }
  if (written) failure = errno;
  files.unlink(temporaryPath.c_str());
  return {false, failure};
}

}  // namespace platform
