#include "sim/state_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/xdg.h"

namespace sim {
namespace {

std::optional<std::string> stateFolder() {
  std::optional<std::string> base = platform::xdgFolder("XDG_STATE_HOME", ".local/state");
  if (!base) return std::nullopt;
  return *base + "/kavelin-sim";
}

std::optional<nlohmann::json> parse(const std::vector<std::uint8_t>& bytes) {
  nlohmann::json document = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (document.is_discarded()) return std::nullopt;
  return document;
}

}  // namespace

std::optional<std::string> statePath(std::string_view name) {
  std::optional<std::string> folder = stateFolder();
  if (!folder) return std::nullopt;
  return *folder + "/" + std::string(name) + ".json";
}

std::optional<nlohmann::json> readState(std::string_view name) {
  std::optional<std::string> path = statePath(name);
  if (!path) return std::nullopt;
  std::unique_ptr<platform::Files> files = platform::makeSystemFiles();
  std::optional<std::vector<std::uint8_t>> bytes = files->contentsAtPath(*path);
  if (!bytes) return std::nullopt;
  return parse(*bytes);
}

bool updateState(std::string_view name, const std::function<void(nlohmann::json&)>& change) {
  std::optional<std::string> path = statePath(name);
  if (!path) return false;
  std::unique_ptr<platform::Files> files = platform::makeSystemFiles();
  std::string error;
  if (!files->createDirectory(platform::folderOf(*path), error)) return false;

  int lock = ::open((*path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return false;
  ::flock(lock, LOCK_EX);

  bool updated = false;
  std::optional<std::vector<std::uint8_t>> bytes = files->contentsAtPath(*path);
  std::optional<nlohmann::json> document = bytes ? parse(*bytes) : nlohmann::json();
  if (document) {
    change(*document);
    std::string text = document->dump(2) + "\n";
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    updated = platform::replaceFileAtomically(*files, *path, bytes, {0600, platform::FileMode::beforeUmask, ::getpid()})
                  .replaced;
  }
  ::close(lock);
  return updated;
}

}  // namespace sim
