#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <tuple>

#include "platform/unique_fd.h"

namespace platform {
namespace {

// Closes through the Files it was opened with, so that the close is seen (and can be
// failed) like every other call.
struct FilesClose {
  Files* files = nullptr;
  void operator()(int descriptor) const { files->close(descriptor); }
};
using FilesFd = BasicUniqueFd<FilesClose>;

// The owner, group and permission bits of the file about to be replaced, when there is one.
struct Ownership {
  uid_t owner;
  gid_t group;
  mode_t mode;
};
std::optional<Ownership> ownershipOf(Files& files, const std::string& path, const ReplaceOptions& options) {
  struct ::stat status {};
  if (files.stat(path.c_str(), &status) != 0) return std::nullopt;
  Ownership ownership{status.st_uid, status.st_gid, static_cast<mode_t>(status.st_mode & 07777)};
  if (options.owner) std::tie(ownership.owner, ownership.group) = *options.owner;
  return ownership;
}

// The permission bits a file created with `mode` gets under the process's umask.
mode_t maskedMode(mode_t mode) { return mode & ~processUmask(); }

// The steps between open and close; the first one that fails decides the errno reported.
std::optional<int> writeTemporary(Files& files, int descriptor, std::span<const std::uint8_t> bytes,
                                  const ReplaceOptions& options, const std::optional<Ownership>& ownership) {
  // A process that may not give the file away (not root, another owner) keeps it as its own:
  // the write must not fail for that, and a user who runs this over their own files owns the
  // result anyway. Only root over someone else's file needs it, and root may.
  if (ownership) files.fchown(descriptor, ownership->owner, ownership->group);
  if (options.modeRule == FileMode::exact && files.fchmod(descriptor, options.mode) != 0) return errno;
  if (options.modeRule == FileMode::keepExisting && ownership && files.fchmod(descriptor, ownership->mode) != 0) {
    return errno;
  }
  // Whatever the umask, a file of ours stays readable and writable for its owner: a mark
  // file made 0000 under umask 0777 would hide the marks from the user's other guards.
  bool masked = options.modeRule == FileMode::beforeUmask || (options.modeRule == FileMode::keepExisting && !ownership);
  constexpr mode_t kOwnerReadWrite = S_IRUSR | S_IWUSR;
  if (masked && (maskedMode(options.mode) & kOwnerReadWrite) != kOwnerReadWrite &&
      files.fchmod(descriptor, maskedMode(options.mode) | kOwnerReadWrite) != 0) {
    return errno;
  }
  std::optional<int> failure;
  ssize_t count = files.write(descriptor, bytes.data(), bytes.size());
  if (count < 0 || static_cast<std::size_t>(count) != bytes.size()) {
    failure = errno;  // a short write may have set none: then whatever errno holds
  }
  if (files.fsync(descriptor) != 0 && !failure) failure = errno;
  return failure;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> Files::contentsAtPath(const std::string& path) {
  FileContents contents = readFile(path);
  if (contents.status != FileStatus::contents) return std::nullopt;
  return std::move(contents.bytes);
}

std::string folderOf(const std::string& path) {
  std::string::size_type slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::optional<std::string> linkTargetToReplace(Files& files, const std::string& path,
                                               std::optional<std::pair<uid_t, gid_t>>& linkOwner) {
  // As the kernel's own limit on links followed in one lookup.
  constexpr int kMostLinks = 40;
  linkOwner.reset();
  std::string current = path;
  for (int links = 0; links <= kMostLinks; ++links) {
    struct ::stat status {};
    if (files.lstat(current.c_str(), &status) != 0) return std::nullopt;
    if (!linkOwner) {
      if (!S_ISLNK(status.st_mode)) return std::nullopt;
      linkOwner = std::pair{status.st_uid, status.st_gid};
    }
    if (status.st_uid != linkOwner->first) return std::nullopt;
    if (S_ISREG(status.st_mode)) return current;
    if (!S_ISLNK(status.st_mode)) return std::nullopt;
    std::optional<std::string> target = files.readlink(current.c_str());
    if (!target || target->empty()) return std::nullopt;
    current = target->front() == '/' ? *target : folderOf(current) + "/" + *target;
  }
  return std::nullopt;
}

std::string temporaryPathFor(const std::string& path, pid_t ownPid) {
  return path + "." + std::to_string(ownPid) + ".tmp";
}

ReplaceResult replaceFileAtomically(Files& files, const std::string& path, std::span<const std::uint8_t> bytes,
                                    const ReplaceOptions& options) {
  // Every reader refuses a file past the bound: writing one would turn a readable file into
  // one that nobody reads again. The old file stays.
  if (bytes.size() > kMaxFileSize) return {false, EFBIG};
  const std::string temporaryPath = temporaryPathFor(path, options.ownPid);
  std::optional<Ownership> ownership = ownershipOf(files, path, options);
  // The temporary's name can be guessed: whatever someone planted there (a link to another
  // file above all) is never written through.
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
  if (options.exclusive) {
    files.unlink(temporaryPath.c_str());  // a stale one, most likely left by a crash
    flags |= O_EXCL;
  }
  FilesFd descriptor(files.open(temporaryPath.c_str(), flags, options.mode), FilesClose{&files});
  if (!descriptor) return {false, errno};

  std::optional<int> failure = writeTemporary(files, descriptor.get(), bytes, options, ownership);
  descriptor.reset();

  if (!failure && files.rename(temporaryPath.c_str(), path.c_str()) == 0) {
    // Without flushing the folder a power loss could still lose the new directory entry.
    FilesFd folder(files.open(folderOf(path).c_str(), O_RDONLY, 0), FilesClose{&files});
    if (folder) files.fsync(folder.get());
    return {true, 0};
  }
  if (!failure) failure = errno;
  files.unlink(temporaryPath.c_str());
  return {false, *failure};
}

}  // namespace platform
