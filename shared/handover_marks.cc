#include "shared/handover_marks.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string>

#include "platform/file_lock.h"
#include "platform/utf8.h"
#include "shared/decimal.h"

namespace kavelin {
namespace {

constexpr const char* kMarksFolder = "/com.ostrane.Kavelin.Mac";
constexpr const char* kFileName = "GuardHandover";
constexpr mode_t kFileMode = 0600;

constexpr std::string_view kFolderMessage = "Kavelin: 引き継ぎの印のフォルダを作れませんでした: ";
constexpr std::string_view kWriteMessage = "Kavelin: 引き継ぎの印を書けませんでした: ";

bool isLineBreak(char32_t c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Tab and the space separators (general category Zs).
bool isTrimmed(char32_t c) {
  return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::optional<std::int32_t> parseLine(std::u32string_view piece) {
  while (!piece.empty() && isTrimmed(piece.front())) piece.remove_prefix(1);
  while (!piece.empty() && isTrimmed(piece.back())) piece.remove_suffix(1);
  if (piece.empty()) return std::nullopt;
  // Handed over whole, so that any character that is not ASCII reaches the reader and is refused there.
  std::string text;
  for (char32_t c : piece) platform::appendUtf8(text, c);
  return parseProcessId(text);
}

// The file as read: none when it is there and cannot be read, with the reason in `error`.
struct MarksRead {
  std::optional<Pids> pids;
  int error = 0;
};

MarksRead readMarks(platform::Files& files, const std::string& path) {
  platform::FileContents contents = files.readFile(path);
  if (contents.status == platform::FileStatus::missing) return {Pids{}};
  // Not a regular file, or past the bound, when no call failed.
  if (contents.status != platform::FileStatus::contents) return {std::nullopt, contents.error != 0 ? contents.error : EBADMSG};
  return {parseHandoverPids(platform::decodeUtf8Lossy(contents.bytes))};
}

// The save, with the errno of the step that failed (0 when none did); each failure is logged.
int writeHandoverPids(const Pids& pids, const std::string& path, platform::Files& files,
                      platform::Processes& processes, platform::Log& log) {
  if (pids.empty()) {
    // Only a file that is not there counts as removed; any other refusal leaves it in place.
    if (files.unlink(path.c_str()) == 0) return 0;
    int error = errno;
    if (error == ENOENT || error == ENOTDIR) return 0;
    log.write(std::string(kWriteMessage) + std::to_string(error));
    return error;
  }

  std::string folder = platform::folderOf(path);
  std::string description;
  errno = 0;
  if (!files.createDirectory(folder, description)) {
    int error = errno != 0 ? errno : ENOTDIR;
    log.write(std::string(kFolderMessage) + description);
    return error;
  }

  std::string text = formatHandoverPids(pids);
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  platform::ReplaceResult result =
      platform::replaceFileAtomically(files, path, bytes, {kFileMode, platform::FileMode::beforeUmask, processes.getpid()});
  if (!result.replaced) {
    log.write(std::string(kWriteMessage) + std::to_string(result.error));
    return result.error != 0 ? result.error : EIO;
  }
  return 0;
}

}  // namespace

std::optional<std::string> handoverFileURL(platform::Files& files) {
  std::vector<std::string> folders = files.applicationSupportDirectories();
  if (folders.empty()) return std::nullopt;
  return folders.front() + kMarksFolder + "/" + kFileName;
}

Pids loadHandoverPids(platform::Files& files) { return readHandoverPids(files).value_or(Pids{}); }

std::optional<Pids> readHandoverPids(platform::Files& files) {
  std::optional<std::string> path = handoverFileURL(files);
  if (!path) return Pids{};
  return readMarks(files, *path).pids;
}

Pids parseHandoverPids(std::u32string_view text) {
  Pids pids;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && !isLineBreak(text[i])) continue;
    if (i > start) {
      if (std::optional<std::int32_t> pid = parseLine(text.substr(start, i - start))) pids.push_back(*pid);
    }
    if (i + 1 < text.size() && text[i] == U'\r' && text[i + 1] == U'\n') ++i;
    start = i + 1;
  }
  return pids;
}

std::string formatHandoverPids(const Pids& pids) {
  std::string text;
  for (std::size_t i = 0; i < pids.size(); ++i) {
    if (i > 0) text += '\n';
    text += std::to_string(pids[i]);
  }
  text += '\n';
  return text;
}

Pids removingPid(const Pids& pids, std::int32_t pid) {
  Pids kept;
  std::copy_if(pids.begin(), pids.end(), std::back_inserter(kept), [pid](std::int32_t entry) { return entry != pid; });
  return kept;
}

bool saveHandoverPids(const Pids& pids, platform::Files& files, platform::Processes& processes, platform::Log& log) {
  std::optional<std::string> path = handoverFileURL(files);
  if (!path) return false;
  return writeHandoverPids(pids, *path, files, processes, log) == 0;
}

bool consumeHandoverMark(std::int32_t pid, const Pids& firstRead, platform::Files& files,
                         platform::Processes& processes, platform::Log& log) {
  std::optional<std::string> path = handoverFileURL(files);
  if (!path) return false;
  platform::FileLock lock = platform::lockQueued(files, *path);
  // Read again: another instance may have added marks since the first read.
  std::optional<Pids> current = readMarks(files, *path).pids;
  Pids kept = removingPid(current.value_or(firstRead), pid);
  // A file that cannot be read now is not ours to remove: it may hold marks we cannot see.
  if (!current && kept.empty()) return false;
  return writeHandoverPids(kept, *path, files, processes, log) == 0;
}

MarksAdded addHandoverMarks(const Pids& pids, platform::Files& files, platform::Processes& processes,
                            platform::Log& log) {
  using Failed = MarksAdded::Failed;
  std::optional<std::string> path = handoverFileURL(files);
  if (!path) return {Failed::location, ENOENT};
  platform::FileLock lock = platform::lockQueued(files, *path);
  MarksRead current = readMarks(files, *path);
  // A file that cannot be read may hold marks we cannot see: it is never replaced.
  if (!current.pids) return {Failed::read, current.error};
  Pids kept = std::move(*current.pids);
  kept.insert(kept.end(), pids.begin(), pids.end());
  if (int error = writeHandoverPids(kept, *path, files, processes, log); error != 0) return {Failed::save, error};
  return {};
}

}  // namespace kavelin
