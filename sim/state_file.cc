/*
 * Keeps named JSON documents in one per-user folder and gives callers whole-document reads and
 * locked edits. Both paths work out the document's path first and give up when there is no base
 * folder. An edit then makes the folder, takes the lock, reads, lets the callback change the
 * parsed document, and replaces the file in one step.
 */
#include "sim/state_file.h"

#include <unistd.h>

#include "platform/file_lock.h"
#include "platform/xdg.h"

namespace sim {
namespace {

std::optional<std::string> stateFolder() {
  std::optional<std::string> base = platform::xdgFolder("XDG_STATE_HOME", ".local/state");
  if (!base) return std::nullopt;
  return *base + "/kavelin-sim";
}

std::optional<nlohmann::json> parse(const std::vector<std::uint8_t>& bytes) {
  // The last argument turns off exceptions, so bad JSON comes back as a discarded value.
  nlohmann::json document = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (document.is_discarded()) return std::nullopt;
  return document;
}

// The stored document: null when there is no file, none when there is one that cannot be used.
std::optional<nlohmann::json> readForUpdate(platform::Files& files, const std::string& path) {
  platform::FileContents contents = files.readFile(path);
  // Null lets the callback build a first document; other failures give none, so that an unreadable
  // file is not overwritten.
  if (contents.status == platform::FileStatus::missing) return nlohmann::json();
  if (contents.status != platform::FileStatus::contents) return std::nullopt;
  return parse(contents.bytes);
}

}  // namespace

std::optional<std::string> statePath(std::string_view name) {
  std::optional<std::string> folder = stateFolder();
  if (!folder) return std::nullopt;
  return *folder + "/" + std::string(name) + ".json";
}

// Takes no lock: replacement is atomic, so a reader gets the old document or the new one.
std::optional<nlohmann::json> readState(platform::Files& files, std::string_view name) {
  std::optional<std::string> path = statePath(name);
  if (!path) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> bytes = files.contentsAtPath(*path);
  if (!bytes) return std::nullopt;
  return parse(*bytes);
}

bool updateState(platform::Files& files, std::string_view name, const StateChange& change) {
  std::optional<std::string> path = statePath(name);
  if (!path) return false;
  std::string error;
  if (!files.createDirectory(platform::folderOf(*path), error)) return false;

  // Held until return, so it covers the read, the change and the replacement.
  platform::FileLock lock(*path);
  std::optional<nlohmann::json> document = readForUpdate(files, *path);
  if (!document || !change(*document)) return false;
  std::string text = document->dump(2) + "\n";
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  return platform::replaceFileAtomically(files, *path, bytes, {0600, platform::FileMode::keepExisting, ::getpid()})
      .replaced;
}

}  // namespace sim
