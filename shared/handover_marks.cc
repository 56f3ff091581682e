#include "shared/handover_marks.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string>

#include "shared/decimal.h"

namespace kavelin {
namespace {

constexpr const char* kMarksFolder = "/com.ostrane.Kavelin.Mac";
constexpr const char* kFileName = "GuardHandover";
constexpr mode_t kFileMode = 0600;
constexpr char32_t kReplacement = 0xFFFD;

constexpr std::string_view kFolderMessage = "Kavelin: 引き継ぎの印のフォルダを作れませんでした: ";
constexpr std::string_view kWriteMessage = "Kavelin: 引き継ぎの印を書けませんでした: ";

bool isContinuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

// The sequence length a lead byte announces and the range its second byte must lie in
// (the ranges rule out overlong forms, surrogates and values above U+10FFFF); 0 for a
// byte that cannot start a sequence.
struct Lead {
  int length;
  std::uint8_t secondLow;
  std::uint8_t secondHigh;
};

Lead leadOf(std::uint8_t byte) {
  if (byte >= 0xC2 && byte <= 0xDF) return {2, 0x80, 0xBF};
  if (byte == 0xE0) return {3, 0xA0, 0xBF};
  if (byte == 0xED) return {3, 0x80, 0x9F};
  if (byte >= 0xE1 && byte <= 0xEF) return {3, 0x80, 0xBF};
  if (byte == 0xF0) return {4, 0x90, 0xBF};
  if (byte >= 0xF1 && byte <= 0xF3) return {4, 0x80, 0xBF};
  if (byte == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

bool isLineBreak(char32_t c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Tab and the space separators (general category Zs).
bool isTrimmed(char32_t c) {
  return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::optional<std::int32_t> parseLine(std::u32string_view piece) {
  while (!piece.empty() && isTrimmed(piece.front())) piece.remove_prefix(1);
  while (!piece.empty() && isTrimmed(piece.back())) piece.remove_suffix(1);
  if (piece.empty()) return std::nullopt;
  // Handed over whole, so that any character that is not ASCII reaches the reader and is refused there.
  std::string text;
  for (char32_t c : piece) appendUtf8(text, c);
  return parseProcessId(text);
}

}  // namespace

std::optional<std::string> handoverFileURL(platform::Files& files) {
  std::vector<std::string> folders = files.applicationSupportDirectories();
  if (folders.empty()) return std::nullopt;
  return folders.front() + kMarksFolder + "/" + kFileName;
}

Pids loadHandoverPids(platform::Files& files) {
  std::optional<std::string> path = handoverFileURL(files);
  if (!path) return {};
  std::optional<std::vector<std::uint8_t>> contents = files.contentsAtPath(*path);
  if (!contents) return {};
  return parseHandoverPids(decodeUtf8Lossy(*contents));
}

std::u32string decodeUtf8Lossy(std::span<const std::uint8_t> bytes) {
  std::u32string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::uint8_t byte = bytes[i];
    if (byte < 0x80) {
      text += static_cast<char32_t>(byte);
      ++i;
      continue;
    }
    Lead lead = leadOf(byte);
    if (lead.length == 0) {
      text += kReplacement;
      ++i;
      continue;
    }
    char32_t value = byte & (0xFF >> (lead.length + 1));
    std::size_t next = i + 1;
    bool complete = true;
    for (int k = 1; k < lead.length; ++k, ++next) {
      bool fits = next < bytes.size() &&
                  (k == 1 ? bytes[next] >= lead.secondLow && bytes[next] <= lead.secondHigh
                          : isContinuation(bytes[next]));
      if (!fits) {
        complete = false;
        break;
      }
      value = (value << 6) | (bytes[next] & 0x3F);
    }
    // An incomplete sequence is one replacement for the bytes that fitted so far; the byte
    // that did not fit starts afresh.
    text += complete ? value : kReplacement;
    i = next;
  }
  return text;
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

  if (pids.empty()) {
    // Only a file that is not there counts as removed; any other refusal leaves it in place.
    if (files.unlink(path->c_str()) == 0) return true;
    int error = errno;
    if (error == ENOENT || error == ENOTDIR) return true;
    log.write(std::string(kWriteMessage) + std::to_string(error));
    return false;
  }

  std::string folder = platform::folderOf(*path);
  std::string description;
  if (!files.createDirectory(folder, description)) {
    log.write(std::string(kFolderMessage) + description);
    return false;
  }

  std::string text = formatHandoverPids(pids);
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  platform::ReplaceResult result = platform::replaceFileAtomically(files, *path, bytes, {kFileMode, platform::FileMode::beforeUmask, processes.getpid()});
  if (!result.replaced) {
    log.write(std::string(kWriteMessage) + std::to_string(result.error));
    return false;
  }
  return true;
}

}  // namespace kavelin
