// Property-list files, read in binary or XML form and written in binary form, as macOS keeps
// a preferences suite.

#include "platform/property_list_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/unique_fd.h"

namespace platform {
namespace {

// libplist 2.2 reads, copies, writes and frees by recursion, and it expands an object that a
// binary list references several times into as many copies. A few hundred bytes can then
// exhaust the stack or the memory. Real suites are nowhere near these bounds.
constexpr std::size_t kMaxNesting = 512;
constexpr std::uint64_t kMaxExpandedObjects = 1'000'000;

bool isContainer(plist_t node) { return PLIST_IS_ARRAY(node) || PLIST_IS_DICT(node); }

// Any one child of a container (the first), with its key when the container is a dictionary.
// The first, because the library reaches an item of a read array by walking from the start.
plist_t anyChild(plist_t node, std::string& key) {
  if (PLIST_IS_ARRAY(node)) {
    return plist_array_get_size(node) == 0 ? nullptr : plist_array_get_item(node, 0);
  }
  if (!PLIST_IS_DICT(node)) return nullptr;
  plist_dict_iter iterator = nullptr;
  plist_dict_new_iter(node, &iterator);
  char* name = nullptr;
  plist_t child = nullptr;
  plist_dict_next_item(node, iterator, &name, &child);
  std::free(iterator);
  key = name != nullptr ? name : "";
  std::free(name);
  return child;
}

// Frees a list of any depth, detaching leaves bottom-up so the library never recurses deeply.
void freeWithoutRecursion(plist_t root) {
  std::vector<plist_t> path{root};
  while (!path.empty()) {
    plist_t node = path.back();
    std::string key;
    plist_t child = anyChild(node, key);
    if (child == nullptr) {
      path.pop_back();
      continue;
    }
    std::string ignored;
    if (isContainer(child) && anyChild(child, ignored) != nullptr) {
      path.push_back(child);
    } else if (PLIST_IS_ARRAY(node)) {
      plist_array_remove_item(node, 0);
    } else {
      plist_dict_remove_item(node, key.c_str());
    }
  }
  plist_free(root);
}

bool nestingWithinLimit(plist_t root) {
  std::vector<std::pair<plist_t, std::size_t>> pending{{root, 1}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (depth > kMaxNesting) return false;
    if (PLIST_IS_ARRAY(node)) {
      for (plist_t item : arrayItems(node)) pending.emplace_back(item, depth + 1);
    } else if (PLIST_IS_DICT(node)) {
      plist_dict_iter iterator = nullptr;
      plist_dict_new_iter(node, &iterator);
      for (;;) {
        plist_t child = nullptr;
        plist_dict_next_item(node, iterator, nullptr, &child);
        if (child == nullptr) break;
        pending.emplace_back(child, depth + 1);
      }
      std::free(iterator);
    }
  }
  return true;
}

bool isWellFormedUtf8(const char* text, std::size_t length) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  std::size_t i = 0;
  while (i < length) {
    unsigned char lead = bytes[i];
    std::size_t extra = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the byte after the lead
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (length - i <= extra || bytes[i + 1] < low || bytes[i + 1] > high) return false;
    for (std::size_t k = 2; k <= extra; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

// The library takes strings and keys that are not UTF-8 (an ill-formed XML text, a lone
// surrogate in a binary list) or that hold a NUL, and writes them back altered or cut short;
// such a list is not ours to rewrite.
bool textWellFormed(plist_t root) {
  std::vector<plist_t> pending{root};
  while (!pending.empty()) {
    plist_t node = pending.back();
    pending.pop_back();
    std::uint64_t length = 0;
    if (PLIST_IS_STRING(node)) {
      const char* text = plist_get_string_ptr(node, &length);
      if (text == nullptr || std::memchr(text, 0, length) != nullptr || !isWellFormedUtf8(text, length)) return false;
    } else if (PLIST_IS_ARRAY(node)) {
      std::uint32_t size = plist_array_get_size(node);
      for (std::uint32_t i = 0; i < size; ++i) pending.push_back(plist_array_get_item(node, i));
    } else if (PLIST_IS_DICT(node)) {
      plist_dict_iter iterator = nullptr;
      plist_dict_new_iter(node, &iterator);
      bool keysWellFormed = true;
      for (;;) {
        char* key = nullptr;
        plist_t child = nullptr;
        plist_dict_next_item(node, iterator, &key, &child);
        if (child == nullptr) break;
        keysWellFormed = keysWellFormed && key != nullptr && isWellFormedUtf8(key, std::strlen(key));
        std::free(key);
        pending.push_back(child);
      }
      std::free(iterator);
      if (!keysWellFormed) return false;
    }
  }
  return true;
}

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

PlistNode parsePropertyList(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) return nullptr;
  // The XML reader may look one byte past the end for a terminator.
  std::string text(bytes.begin(), bytes.end());
  auto length = static_cast<std::uint32_t>(text.size());
  plist_t node = nullptr;
  if (isBinaryList(bytes)) {
    if (!BinaryListShape(bytes).withinLimits()) return nullptr;
    plist_from_bin(text.data(), length, &node);
    if (node != nullptr && !textWellFormed(node)) {
      plist_free(node);
      return nullptr;
    }
    return PlistNode(node);
  }
  plist_from_xml(text.data(), length, &node);
  if (node != nullptr && (!nestingWithinLimit(node) || !textWellFormed(node))) {
    freeWithoutRecursion(node);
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

namespace {

// Closes through the Files that opened the descriptor, so that the close is seen there too.
struct FilesClose {
  Files* files = nullptr;
  void operator()(int descriptor) const { files->close(descriptor); }
};

}  // namespace

SuiteFile readSuiteFile(Files& files, const std::string& path) {
  SuiteFile file;
  FileContents contents = files.readFile(path);
  if (contents.status == FileStatus::missing) return file;
  file.state = SuiteFileState::unreadable;
  if (contents.status != FileStatus::contents) return file;
  // The mode the replacement keeps; a file that went away since the read is written 0600.
  struct ::stat status {};
  if (files.stat(path.c_str(), &status) == 0) file.mode = status.st_mode & 07777;
  PlistNode node = parsePropertyList(contents.bytes);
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
  std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  ReplaceOptions options{mode, FileMode::exact, ::getpid()};
  options.exclusive = true;
  return replaceFileAtomically(files, path, data, options).replaced;
}

PlistNode newDictionary() { return PlistNode(plist_new_dict()); }

PlistNode booleanValue(bool value) { return PlistNode(plist_new_bool(value ? 1 : 0)); }

PlistNode dataValue(std::span<const std::uint8_t> bytes) {
  return PlistNode(plist_new_data(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

PlistNode stringArrayValue(const std::vector<std::string>& strings) {
  plist_t array = plist_new_array();
  for (const std::string& text : strings) plist_array_append_item(array, plist_new_string(text.c_str()));
  return PlistNode(array);
}

plist_t dictionaryItem(plist_t dictionary, std::string_view key) {
  if (!PLIST_IS_DICT(dictionary)) return nullptr;
  return plist_dict_get_item(dictionary, std::string(key).c_str());
}

void setDictionaryItem(plist_t dictionary, std::string_view key, plist_t value) {
  plist_dict_set_item(dictionary, std::string(key).c_str(), plist_copy(value));
}

bool removeDictionaryItem(plist_t dictionary, std::string_view key) {
  std::string name(key);
  if (plist_dict_get_item(dictionary, name.c_str()) == nullptr) return false;
  plist_dict_remove_item(dictionary, name.c_str());
  return true;
}

std::optional<bool> numericTruth(plist_t value) {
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
    default:
      return std::nullopt;
  }
}

std::optional<std::string_view> stringText(plist_t value) {
  if (!PLIST_IS_STRING(value)) return std::nullopt;
  std::uint64_t length = 0;
  const char* text = plist_get_string_ptr(value, &length);
  return text != nullptr ? std::string_view(text, length) : std::string_view();
}

std::optional<std::vector<std::uint8_t>> dataBytes(plist_t value) {
  if (!PLIST_IS_DATA(value)) return std::nullopt;
  std::uint64_t length = 0;
  const char* bytes = plist_get_data_ptr(value, &length);
  if (bytes == nullptr) return std::vector<std::uint8_t>();
  return std::vector<std::uint8_t>(bytes, bytes + length);
}

std::optional<std::vector<std::string>> stringArray(plist_t value) {
  if (!PLIST_IS_ARRAY(value)) return std::nullopt;
  std::vector<std::string> strings;
  for (plist_t item : arrayItems(value)) {
    std::optional<std::string_view> text = stringText(item);
    if (!text) return std::nullopt;
    strings.emplace_back(*text);
  }
  return strings;
}

}  // namespace platform
