// The suite is an Apple property list in the user's configuration folder, read in binary or
// XML form and written in binary form, as macOS keeps it.
//
// Two of our processes synchronising at once would each merge their changes into the file
// as they read it, and the later rename would drop the earlier one's keys. Merging and
// writing therefore run under an exclusive flock on "<file>.lock" beside the file. When the
// lock cannot be had, the write goes ahead anyway: losing a race is better than losing the
// guard's changes.

#include "platform/preferences-linux.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <vector>

#include "platform/preferences.h"
#include "platform/property_list.h"
#include "platform/xdg.h"

namespace platform {
namespace {

// libplist 2.2 reads, copies, writes and frees by recursion, and it expands an object that a
// binary list references several times into as many copies. A few hundred bytes can then
// exhaust the stack or the memory. Real suites are nowhere near these bounds.
constexpr std::size_t kMaxNesting = kMaxPlistNesting;
constexpr std::uint64_t kMaxExpandedObjects = 1'000'000;

// The object graph of a binary list ("bplist00", objects, offset table, 32-byte trailer),
// checked before the library parses it: nesting and the size of the expanded tree.
class BinaryListShape {
 public:
  explicit BinaryListShape(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool withinLimits() {
    if (!readTrailer()) return false;
    enum : std::uint8_t { unseen, onPath, done };
    std::vector<std::uint8_t> state(objectCount_, unseen);
    std::vector<std::uint32_t> expanded(objectCount_, 0);
    struct Frame {
      std::uint64_t object;
      std::vector<std::uint64_t> children;
      std::size_t next = 0;
      std::uint64_t size = 1;
    };
    std::vector<Frame> path;
    auto enter = [&](std::uint64_t object) {
      if (path.size() >= kMaxNesting) return false;
      Frame frame{object, {}};
      if (!childrenOf(object, frame.children)) return false;
      state[object] = onPath;
      path.push_back(std::move(frame));
      return true;
    };
    if (!enter(topObject_)) return false;
    while (!path.empty()) {
      Frame& frame = path.back();
      if (frame.next < frame.children.size()) {
        std::uint64_t child = frame.children[frame.next++];
        if (state[child] == done) {
          frame.size += expanded[child];
          if (frame.size > kMaxExpandedObjects) return false;
        } else if (state[child] == onPath || !enter(child)) {
          return false;
        }
        continue;
      }
      std::uint64_t object = frame.object;
      std::uint64_t size = frame.size;
      state[object] = done;
      expanded[object] = static_cast<std::uint32_t>(size);
      path.pop_back();
      if (!path.empty()) {
        path.back().size += size;
        if (path.back().size > kMaxExpandedObjects) return false;
      }
    }
    return true;
  }

 private:
  static constexpr std::size_t kTrailerSize = 32;

  std::optional<std::uint64_t> number(std::uint64_t at, unsigned width) const {
    if (width == 0 || width > 8 || at > end_ || end_ - at < width) return std::nullopt;
    std::uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) value = value << 8 | bytes_[at + i];
    return value;
  }

  bool readTrailer() {
    if (bytes_.size() < 8 + kTrailerSize) return false;
    end_ = bytes_.size() - kTrailerSize;
    const std::uint8_t* trailer = bytes_.data() + end_;
    offsetSize_ = trailer[6];
    referenceSize_ = trailer[7];
    auto field = [&](std::size_t at) {
      std::uint64_t value = 0;
      for (std::size_t i = 0; i < 8; ++i) value = value << 8 | trailer[at + i];
      return value;
    };
    objectCount_ = field(8);
    topObject_ = field(16);
    tableOffset_ = field(24);
    if (offsetSize_ == 0 || offsetSize_ > 8 || referenceSize_ == 0 || referenceSize_ > 8) return false;
    if (objectCount_ == 0 || topObject_ >= objectCount_ || tableOffset_ < 8 || tableOffset_ > end_) return false;
    return objectCount_ <= (end_ - tableOffset_) / offsetSize_;
  }

  // An object's element count and where its contents start: the count is in the marker's
  // low four bits, or, when those are all set, in an integer object that follows.
  struct Extent {
    std::uint64_t count;
    std::uint64_t start;
  };
  std::optional<Extent> extentAt(std::uint64_t offset) const {
    std::uint64_t count = bytes_[offset] & 0xF;
    std::uint64_t at = offset + 1;
    if (count != 0xF) return Extent{count, at};
    std::optional<std::uint64_t> sizeMarker = number(at, 1);
    if (!sizeMarker || (*sizeMarker >> 4) != 0x1 || (*sizeMarker & 0xF) > 3) return std::nullopt;
    unsigned width = 1u << (*sizeMarker & 0xF);
    std::optional<std::uint64_t> wide = number(at + 1, width);
    if (!wide) return std::nullopt;
    return Extent{*wide, at + 1 + width};
  }

  // The objects a container refers to (a dictionary's keys and values); none for a scalar.
  bool childrenOf(std::uint64_t object, std::vector<std::uint64_t>& children) const {
    std::optional<std::uint64_t> offset = number(tableOffset_ + object * offsetSize_, offsetSize_);
    if (!offset || *offset < 8 || *offset >= end_) return false;
    unsigned type = bytes_[*offset] >> 4;
    if (type != 0xA && type != 0xC && type != 0xD) return true;
    std::optional<Extent> extent = extentAt(*offset);
    if (!extent) return false;
    const std::uint64_t count = extent->count;
    const std::uint64_t at = extent->start;
    std::uint64_t references = type == 0xD ? count * 2 : count;
    if (count > end_ || at > end_ || references > (end_ - at) / referenceSize_) return false;
    children.reserve(references);
    for (std::uint64_t i = 0; i < references; ++i) {
      std::optional<std::uint64_t> child = number(at + i * referenceSize_, referenceSize_);
      if (!child || *child >= objectCount_) return false;
      // A dictionary's keys come first; the library aborts on a key that holds a NUL.
      if (type == 0xD && i < count && keyHoldsNul(*child)) return false;
      children.push_back(*child);
    }
    return true;
  }

  // Whether a string object (ASCII or UTF-16) holds a NUL character.
  bool keyHoldsNul(std::uint64_t object) const {
    std::optional<std::uint64_t> offset = number(tableOffset_ + object * offsetSize_, offsetSize_);
    if (!offset || *offset >= end_) return false;
    unsigned type = bytes_[*offset] >> 4;
    if (type != 0x5 && type != 0x6) return false;
    std::optional<Extent> extent = extentAt(*offset);
    if (!extent) return false;
    const std::uint64_t at = extent->start;
    if (at > end_) return false;
    std::uint64_t unit = type == 0x6 ? 2 : 1;
    std::uint64_t units = std::min<std::uint64_t>(extent->count, (end_ - at) / unit);
    for (std::uint64_t i = 0; i < units; ++i) {
      if (bytes_[at + i * unit] == 0 && (unit == 1 || bytes_[at + i * unit + 1] == 0)) return true;
    }
    return false;
  }

  std::span<const std::uint8_t> bytes_;
  std::uint64_t end_ = 0;
  unsigned offsetSize_ = 0;
  unsigned referenceSize_ = 0;
  std::uint64_t objectCount_ = 0;
  std::uint64_t topObject_ = 0;
  std::uint64_t tableOffset_ = 0;
};

bool isBinaryList(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 8 && std::memcmp(bytes.data(), "bplist00", 8) == 0;
}

}  // namespace

void PlistFree::operator()(plist_t node) const { plist_free(node); }

std::vector<plist_t> arrayItems(plist_t array) {
  std::vector<plist_t> items;
  if (!PLIST_IS_ARRAY(array)) return items;
  items.reserve(plist_array_get_size(array));
  plist_array_iter iterator = nullptr;
  plist_array_new_iter(array, &iterator);
  for (;;) {
    plist_t item = nullptr;
    plist_array_next_item(array, iterator, &item);
    if (item == nullptr) break;
    items.push_back(item);
  }
  std::free(iterator);
  return items;
}

bool stringBoolValue(std::string_view text) {
  std::size_t at = text.find_first_not_of(" \t\n\v\f\r");
  if (at == std::string_view::npos) return false;
  if (text[at] == '+' || text[at] == '-') ++at;
  while (at < text.size() && text[at] == '0') ++at;
  if (at == text.size()) return false;
  char first = text[at];
  return first == 'Y' || first == 'y' || first == 'T' || first == 't' || (first >= '1' && first <= '9');
}

PlistNode parsePropertyList(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) return nullptr;
  // The XML reader may look one byte past the end for a terminator.
  std::string text(bytes.begin(), bytes.end());
  auto length = static_cast<std::uint32_t>(text.size());
  plist_t node = nullptr;
  if (isBinaryList(bytes)) {
    if (!BinaryListShape(bytes).withinLimits()) return nullptr;
    plist_from_bin(text.data(), length, &node);
    if (node != nullptr && !plistTextWellFormed(node)) {
      plist_free(node);
      return nullptr;
    }
    return PlistNode(node);
  }
  plist_from_xml(text.data(), length, &node);
  if (node != nullptr && (!plistNestingWithinLimit(node) || !plistTextWellFormed(node))) {
    freePlistWithoutRecursion(node);
    return nullptr;
  }
  return PlistNode(node);
}

std::string binaryPropertyList(plist_t node) {
  char* bytes = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(node, &bytes, &length);
  std::string result = bytes != nullptr ? std::string(bytes, length) : std::string();
  std::free(bytes);
  return result;
}

std::optional<std::string> suiteFilePath(std::string_view suiteName) {
  std::optional<std::string> folder = xdgFolder("XDG_CONFIG_HOME", ".config");
  if (!folder || suiteName.empty() || suiteName.find('/') != std::string_view::npos) return std::nullopt;
  if (folder->back() != '/') *folder += '/';
  return *folder + std::string(suiteName) + ".plist";
}

SuiteFile readSuiteFile(const std::string& path) {
  SuiteFile file;
  int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    if (errno != ENOENT) file.state = SuiteFileState::unreadable;
    return file;
  }
  file.state = SuiteFileState::unreadable;
  struct stat status {};
  std::vector<std::uint8_t> bytes;
  bool complete = ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
  while (complete) {
    std::uint8_t chunk[16384];
    ssize_t count = ::read(descriptor, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      complete = count == 0;
      break;
    }
    bytes.insert(bytes.end(), chunk, chunk + count);
  }
  ::close(descriptor);
  if (!complete) return file;
  file.mode = status.st_mode & 07777;
  PlistNode node = parsePropertyList(bytes);
  if (PLIST_IS_DICT(node.get())) {
    file.state = SuiteFileState::dictionary;
    file.dictionary = std::move(node);
  }
  return file;
}

bool writeSuiteFile(Files& files, const std::string& path, plist_t dictionary, mode_t mode) {
  std::string bytes = binaryPropertyList(dictionary);
  if (bytes.empty()) return false;
  std::string ignored;
  if (!files.createDirectory(folderOf(path), ignored)) return false;
  std::string temporary = path + "." + std::to_string(::getpid()) + ".tmp";
  std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  return replaceFileAtomically(files, path, temporary, data, mode, FileMode::exact).replaced;
}

namespace {

// One suite as this process sees it: the file as last read, and changes not yet written
// (a null node stands for a removal).
struct Suite {
  std::string path;
  bool loaded = false;
  PlistNode dictionary{plist_new_dict()};
  std::map<std::string, PlistNode, std::less<>> pending;

  void load() {
    SuiteFile file = readSuiteFile(path);
    dictionary = file.dictionary ? std::move(file.dictionary) : PlistNode(plist_new_dict());
    loaded = true;
  }

  plist_t find(std::string_view key) const {
    auto change = pending.find(key);
    if (change != pending.end()) return change->second.get();
    return plist_dict_get_item(dictionary.get(), std::string(key).c_str());
  }
};

class SuiteLock {
 public:
  SuiteLock(Files& files, const std::string& path) {
    std::string ignored;
    files.createDirectory(folderOf(path), ignored);
    descriptor_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor_ < 0) return;
    while (::flock(descriptor_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~SuiteLock() {
    if (descriptor_ >= 0) ::close(descriptor_);
  }
  SuiteLock(const SuiteLock&) = delete;
  SuiteLock& operator=(const SuiteLock&) = delete;

 private:
  int descriptor_ = -1;
};

// Applies the changes to `dictionary`; true when that changed it.
bool applyChanges(const std::map<std::string, PlistNode, std::less<>>& changes, plist_t dictionary) {
  bool changed = false;
  for (const auto& [key, value] : changes) {
    if (value) {
      plist_dict_set_item(dictionary, key.c_str(), plist_copy(value.get()));
      changed = true;
    } else if (plist_dict_get_item(dictionary, key.c_str()) != nullptr) {
      plist_dict_remove_item(dictionary, key.c_str());
      changed = true;
    }
  }
  return changed;
}

// Writes the changes into the file as it is now; false when they could not be written.
bool writeChanges(Files& files, Suite& suite) {
  // Most synchronisations change nothing (removing keys that are absent): they neither
  // take the lock nor create a file.
  SuiteFile before = readSuiteFile(suite.path);
  if (before.state == SuiteFileState::unreadable) return false;
  PlistNode preview = before.dictionary ? std::move(before.dictionary) : PlistNode(plist_new_dict());
  if (!applyChanges(suite.pending, preview.get())) {
    suite.pending.clear();
    return true;
  }

  SuiteLock lock(files, suite.path);
  SuiteFile file = readSuiteFile(suite.path);
  if (file.state == SuiteFileState::unreadable) return false;
  PlistNode dictionary = file.dictionary ? std::move(file.dictionary) : PlistNode(plist_new_dict());
  if (applyChanges(suite.pending, dictionary.get()) &&
      !writeSuiteFile(files, suite.path, dictionary.get(), file.mode)) {
    return false;
  }
  suite.pending.clear();
  return true;
}

class LinuxUserDefaults final : public UserDefaults {
 public:
  explicit LinuxUserDefaults(Suite& suite) : suite_(suite) {}

  bool boolForKey(std::string_view key) override {
    plist_t value = suite_.find(key);
    switch (value != nullptr ? plist_get_node_type(value) : PLIST_NONE) {
      case PLIST_BOOLEAN: {
        std::uint8_t flag = 0;
        plist_get_bool_val(value, &flag);
        return flag != 0;
      }
      case PLIST_UINT: {
        std::uint64_t number = 0;
        plist_get_uint_val(value, &number);
        return number != 0;
      }
      case PLIST_REAL: {
        double number = 0;
        plist_get_real_val(value, &number);
        return number != 0;
      }
      case PLIST_STRING: {
        std::uint64_t length = 0;
        const char* text = plist_get_string_ptr(value, &length);
        return text != nullptr && stringBoolValue(std::string_view(text, length));
      }
      default:
        return false;
    }
  }

  void setBool(bool value, std::string_view key) override { change(key, plist_new_bool(value ? 1 : 0)); }

  std::optional<std::vector<std::uint8_t>> dataForKey(std::string_view key) override {
    plist_t value = suite_.find(key);
    if (!PLIST_IS_DATA(value)) return std::nullopt;
    std::uint64_t length = 0;
    const char* bytes = plist_get_data_ptr(value, &length);
    if (bytes == nullptr) return std::vector<std::uint8_t>();
    return std::vector<std::uint8_t>(bytes, bytes + length);
  }

  std::optional<std::vector<std::string>> stringArrayForKey(std::string_view key) override {
    plist_t value = suite_.find(key);
    if (!PLIST_IS_ARRAY(value)) return std::nullopt;
    std::vector<std::string> strings;
    for (plist_t item : arrayItems(value)) {
      if (!PLIST_IS_STRING(item)) return std::nullopt;
      std::uint64_t length = 0;
      const char* text = plist_get_string_ptr(item, &length);
      strings.emplace_back(text != nullptr ? std::string(text, length) : std::string());
    }
    return strings;
  }

  void setObject(const std::vector<std::string>& strings, std::string_view key) override {
    plist_t array = plist_new_array();
    for (const std::string& text : strings) plist_array_append_item(array, plist_new_string(text.c_str()));
    change(key, array);
  }

  void setObject(const std::vector<std::uint8_t>& data, std::string_view key) override {
    change(key, plist_new_data(reinterpret_cast<const char*>(data.data()), data.size()));
  }

  void removeObjectForKey(std::string_view key) override { change(key, nullptr); }

  void change(std::string_view key, plist_t value) { suite_.pending.insert_or_assign(std::string(key), PlistNode(value)); }

 private:

  Suite& suite_;
};

class LinuxPreferences final : public Preferences {
 public:
  std::unique_ptr<UserDefaults> initWithSuiteName(std::string_view suiteName) override {
    Suite* suite = suiteNamed(suiteName);
    if (suite == nullptr) return nullptr;
    if (!suite->loaded) suite->load();
    return std::make_unique<LinuxUserDefaults>(*suite);
  }

  bool appSynchronize(std::string_view applicationId) override {
    Suite* suite = suiteNamed(applicationId);
    if (suite == nullptr) return false;
    bool written = suite->pending.empty() || writeChanges(*files_, *suite);
    suite->load();
    return written;
  }

 private:
  Suite* suiteNamed(std::string_view name) {
    auto found = suites_.find(name);
    if (found != suites_.end()) return &found->second;
    std::optional<std::string> path = suiteFilePath(name);
    if (!path) return nullptr;
    Suite suite;
    suite.path = std::move(*path);
    return &suites_.emplace(std::string(name), std::move(suite)).first->second;
  }

  std::unique_ptr<Files> files_ = makeSystemFiles();
  std::map<std::string, Suite, std::less<>> suites_;
};

}  // namespace

bool setPropertyListValue(UserDefaults& defaults, std::string_view key, PlistNode value) {
  auto* ours = dynamic_cast<LinuxUserDefaults*>(&defaults);
  if (ours == nullptr || !value) return false;
  ours->change(key, value.release());
  return true;
}

std::unique_ptr<Preferences> makeSystemPreferences() { return std::make_unique<LinuxPreferences>(); }

}  // namespace platform
