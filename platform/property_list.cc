#include "platform/property_list.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unordered_map>

#include <plist/plist.h>

#include "platform/utf8.h"

namespace platform {
namespace {

constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kTrailerSize = 32;
// libplist 2.2 reads XML, copies and frees by recursion: a few hundred bytes nested deeply
// enough would exhaust the stack. Real suites are nowhere near this bound.
constexpr std::size_t kMaxNesting = 512;
constexpr unsigned kArray = 0xA, kSet = 0xC, kDictionary = 0xD;

bool isContainerMarker(std::uint8_t marker) {
  unsigned type = marker >> 4;
  return type == kArray || type == kSet || type == kDictionary;
}

bool isStringMarker(std::uint8_t marker) {
  unsigned type = marker >> 4;
  return type == 0x5 || type == 0x6 || type == 0x7;
}

std::uint64_t bigEndian(const std::uint8_t* at, unsigned width) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) value = value << 8 | at[i];
  return value;
}

void appendBigEndian(std::string& out, std::uint64_t value, unsigned width) {
  for (unsigned i = width; i-- > 0;) out.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
}

unsigned widthFor(std::uint64_t value) {
  if (value <= 0xFF) return 1;
  if (value <= 0xFFFF) return 2;
  if (value <= 0xFFFFFFFF) return 4;
  return 8;
}

// A marker with its element count: in the low four bits, or after them as an integer object.
void appendMarker(std::string& out, unsigned type, std::uint64_t count) {
  if (count < 0xF) {
    out.push_back(static_cast<char>(type << 4 | count));
    return;
  }
  out.push_back(static_cast<char>(type << 4 | 0xF));
  unsigned width = widthFor(count);
  out.push_back(static_cast<char>(0x10 | std::countr_zero(width)));
  appendBigEndian(out, count, width);
}

class BinaryReader {
 public:
  explicit BinaryReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::optional<PropertyList> read() {
    if (!readTrailer()) return std::nullopt;
    list_.bytes.assign(bytes_.begin(), bytes_.end());
    list_.objects.resize(static_cast<std::size_t>(objectCount_));
    list_.top = static_cast<std::uint32_t>(topObject_);
    if (!walk()) return std::nullopt;
    return std::move(list_);
  }

 private:
  enum : std::uint8_t { unseen, onPath, done };

  bool readTrailer() {
    if (bytes_.size() < kHeaderSize + kTrailerSize || std::memcmp(bytes_.data(), "bplist00", kHeaderSize) != 0) {
      return false;
    }
    const std::uint8_t* trailer = bytes_.data() + bytes_.size() - kTrailerSize;
    offsetSize_ = trailer[6];
    referenceSize_ = trailer[7];
    objectCount_ = bigEndian(trailer + 8, 8);
    topObject_ = bigEndian(trailer + 16, 8);
    tableOffset_ = bigEndian(trailer + 24, 8);
    const std::uint64_t tableEnd = bytes_.size() - kTrailerSize;
    if (offsetSize_ == 0 || offsetSize_ > 8 || referenceSize_ == 0 || referenceSize_ > 8) return false;
    if (objectCount_ == 0 || objectCount_ > std::numeric_limits<std::uint32_t>::max()) return false;
    if (topObject_ >= objectCount_ || tableOffset_ < kHeaderSize || tableOffset_ > tableEnd) return false;
    // A crafted file may let containers share their reference bytes; what no real file
    // exceeds (each reference in bytes of its own) keeps the table linear in the input.
    referenceBudget_ = tableOffset_ - kHeaderSize;
    return objectCount_ <= (tableEnd - tableOffset_) / offsetSize_;
  }

  // The element count and where the contents start, for a marker at `offset`.
  bool count(std::uint64_t offset, std::uint64_t& elements, std::uint64_t& start) const {
    elements = bytes_[offset] & 0xF;
    start = offset + 1;
    if (elements != 0xF) return true;
    if (start >= tableOffset_) return false;
    std::uint8_t sizeMarker = bytes_[start];
    if ((sizeMarker >> 4) != 0x1 || (sizeMarker & 0xF) > 3) return false;
    unsigned width = 1u << (sizeMarker & 0xF);
    if (tableOffset_ - start - 1 < width) return false;
    elements = bigEndian(bytes_.data() + start + 1, width);
    start += 1 + width;
    return true;
  }

  // The size of a scalar's contents after the marker and count; none for a bad marker.
  static std::optional<std::uint64_t> contentSize(std::uint8_t marker, std::uint64_t elements) {
    unsigned low = marker & 0xF;
    switch (marker >> 4) {
      case 0x0:
        if (low == 0x0 || low == 0x8 || low == 0x9 || low == 0xF) return 0;
        return std::nullopt;
      case 0x1:
        if (low > 4) return std::nullopt;
        return 1u << low;
      case 0x2:
        if (low != 2 && low != 3) return std::nullopt;
        return 1u << low;
      case 0x3:
        if (low != 3) return std::nullopt;
        return 8;
      case 0x4:
      case 0x5:
      case 0x7:
        return elements;
      case 0x6:
        if (elements > std::numeric_limits<std::uint64_t>::max() / 2) return std::nullopt;
        return elements * 2;
      case 0x8:
        return low + 1;
      default:
        return std::nullopt;
    }
  }

  // Fills in an object from the file; false when it is malformed.
  bool parse(std::uint32_t index) {
    const std::uint8_t* entry = bytes_.data() + tableOffset_ + std::uint64_t{index} * offsetSize_;
    const std::uint64_t offset = bigEndian(entry, offsetSize_);
    if (offset < kHeaderSize || offset >= tableOffset_) return false;
    PropertyListObject& object = list_.objects[index];
    object.marker = bytes_[offset];
    unsigned type = object.marker >> 4;
    std::uint64_t elements = 0, start = 0;
    bool counted = type == 0x4 || type == 0x5 || type == 0x6 || type == 0x7 || isContainerMarker(object.marker);
    if (counted && !count(offset, elements, start)) return false;
    if (!counted) start = offset + 1;
    const std::uint64_t room = tableOffset_ - start;
    if (!isContainerMarker(object.marker)) {
      std::optional<std::uint64_t> size = contentSize(object.marker, elements);
      if (!size || *size > room) return false;
      object.at = offset;
      object.size = start + *size - offset;
      return true;
    }
    std::uint64_t references = elements;
    if (type == kDictionary) {
      if (elements > room) return false;
      references = elements * 2;
    }
    if (references > room / referenceSize_ || references * referenceSize_ > referenceBudget_) return false;
    referenceBudget_ -= references * referenceSize_;
    object.references.resize(references);
    const std::uint8_t* at = bytes_.data() + start;
    for (std::uint64_t i = 0; i < references; ++i) {
      std::uint64_t reference = bigEndian(at + i * referenceSize_, referenceSize_);
      if (reference >= objectCount_) return false;
      // Kept as pairs, so that an entry can be replaced or removed in place.
      std::uint64_t slot = type == kDictionary ? (i < elements ? 2 * i : 2 * (i - elements) + 1) : i;
      object.references[slot] = static_cast<std::uint32_t>(reference);
    }
    return true;
  }

  // Depth first from the top, without recursion: parses each reachable object once and
  // rejects a container met again while it is still open.
  bool walk() {
    std::vector<std::uint8_t> state(list_.objects.size(), unseen);
    struct Frame {
      std::uint32_t object;
      std::size_t next;
    };
    std::vector<Frame> path;
    if (!parse(list_.top)) return false;
    state[list_.top] = isContainerMarker(list_.objects[list_.top].marker) ? onPath : done;
    if (state[list_.top] == onPath) path.push_back({list_.top, 0});
    while (!path.empty()) {
      Frame& frame = path.back();
      const PropertyListObject& parent = list_.objects[frame.object];
      if (frame.next == parent.references.size()) {
        state[frame.object] = done;
        path.pop_back();
        continue;
      }
      const bool isKey = (parent.marker >> 4) == kDictionary && frame.next % 2 == 0;
      const std::uint32_t child = parent.references[frame.next++];
      if (state[child] == onPath) return false;
      if (state[child] == unseen) {
        if (!parse(child)) return false;
        bool container = isContainerMarker(list_.objects[child].marker);
        state[child] = container ? onPath : done;
        if (container) path.push_back({child, 0});  // invalidates `frame` and `parent`
      }
      if (isKey && !isStringMarker(list_.objects[child].marker)) return false;
    }
    return true;
  }

  std::span<const std::uint8_t> bytes_;
  unsigned offsetSize_ = 0;
  unsigned referenceSize_ = 0;
  std::uint64_t objectCount_ = 0;
  std::uint64_t topObject_ = 0;
  std::uint64_t tableOffset_ = 0;
  std::uint64_t referenceBudget_ = 0;
  PropertyList list_;
};

// Unicode code points from WTF-8: well-formed UTF-8 plus encoded surrogates; each ill-formed
// sequence gives U+FFFD.
std::vector<char32_t> codePoints(std::string_view text) {
  std::vector<char32_t> points;
  points.reserve(text.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char lead = bytes[i];
    std::size_t extra = 0;
    unsigned char low = 0x80, high = 0xBF;
    char32_t point = 0;
    if (lead < 0x80) {
      points.push_back(lead);
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
      point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      point = lead & 0x0F;
      if (lead == 0xE0) low = 0xA0;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      point = lead & 0x07;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      points.push_back(0xFFFD);
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k <= extra && i + k < text.size(); ++k) {
      unsigned char next = bytes[i + k];
      if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) break;
      point = point << 6 | (next & 0x3F);
    }
    if (k <= extra) {
      points.push_back(0xFFFD);
      i += k;
      continue;
    }
    points.push_back(point);
    i += extra + 1;
  }
  return points;
}

// Surrogates included, which appendUtf8 does not take.
void appendWtf8(std::string& out, char32_t point) {
  if (point < 0x80) {
    out.push_back(static_cast<char>(point));
  } else if (point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | point >> 6));
    out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
  } else if (point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | point >> 12));
    out.push_back(static_cast<char>(0x80 | (point >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | point >> 18));
    out.push_back(static_cast<char>(0x80 | (point >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (point >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
  }
}

std::string encodeString(std::string_view utf8) {
  std::vector<char32_t> points = codePoints(utf8);
  std::string out;
  if (std::all_of(points.begin(), points.end(), [](char32_t point) { return point < 0x80; })) {
    appendMarker(out, 0x5, points.size());
    for (char32_t point : points) out.push_back(static_cast<char>(point));
    return out;
  }
  std::vector<char16_t> units;
  units.reserve(points.size());
  for (char32_t point : points) {
    if (point < 0x10000) {
      units.push_back(static_cast<char16_t>(point));
    } else {
      units.push_back(static_cast<char16_t>(0xD800 + ((point - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + ((point - 0x10000) & 0x3FF)));
    }
  }
  appendMarker(out, 0x6, units.size());
  for (char16_t unit : units) appendBigEndian(out, unit, 2);
  return out;
}

std::uint32_t addScalar(PropertyList& list, const std::string& encoding) {
  PropertyListObject object;
  object.marker = static_cast<std::uint8_t>(encoding[0]);
  object.at = list.bytes.size();
  object.size = encoding.size();
  list.bytes += encoding;
  list.objects.push_back(std::move(object));
  return static_cast<std::uint32_t>(list.objects.size() - 1);
}

std::uint32_t addContainer(PropertyList& list, unsigned type, std::vector<std::uint32_t> references) {
  PropertyListObject object;
  object.marker = static_cast<std::uint8_t>(type << 4);
  object.references = std::move(references);
  list.objects.push_back(std::move(object));
  return static_cast<std::uint32_t>(list.objects.size() - 1);
}

const std::uint8_t* contentsOf(const PropertyList& list, std::uint32_t object) {
  return reinterpret_cast<const std::uint8_t*>(list.bytes.data() + list.objects[object].at) + 1;
}

// The contents of a counted scalar (data or string), after its marker and count.
std::string_view countedContents(const PropertyList& list, std::uint32_t object) {
  std::string_view encoding = encodingOf(list, object);
  std::size_t skip = 1;
  if ((encoding[0] & 0xF) == 0xF) skip += 1 + (std::size_t{1} << (encoding[1] & 0xF));
  return encoding.substr(skip);
}

// The 128-bit two's-complement value of an integer, as its high and low halves.
std::optional<std::pair<std::uint64_t, std::uint64_t>> integerHalves(const PropertyList& list, std::uint32_t object) {
  if (typeOf(list, object) != PropertyListType::integer) return std::nullopt;
  unsigned width = 1u << (list.objects[object].marker & 0xF);
  const std::uint8_t* at = contentsOf(list, object);
  if (width == 16) return std::pair{bigEndian(at, 8), bigEndian(at + 8, 8)};
  std::uint64_t low = bigEndian(at, width);
  // Eight bytes are signed; fewer are unsigned.
  std::uint64_t high = width == 8 && (low >> 63) != 0 ? ~std::uint64_t{0} : 0;
  return std::pair{high, low};
}

double floatingPoint(const PropertyList& list, std::uint32_t object) {
  const std::uint8_t* at = contentsOf(list, object);
  if ((list.objects[object].marker & 0xF) == 2) return std::bit_cast<float>(static_cast<std::uint32_t>(bigEndian(at, 4)));
  return std::bit_cast<double>(bigEndian(at, 8));
}

bool keyEquals(const PropertyList& list, std::uint32_t key, std::string_view text) {
  std::optional<std::string> decoded = stringValue(list, key);
  return decoded && *decoded == text;
}


bool isPlistContainer(plist_t node) { return PLIST_IS_ARRAY(node) || PLIST_IS_DICT(node); }

// Calls `visit(child, key)` for each child of a container in order (key null in an array);
// stops early when it returns false.
template <typename Visit>
bool forEachChild(plist_t node, Visit visit) {
  if (PLIST_IS_ARRAY(node)) {
    plist_array_iter iterator = nullptr;
    plist_array_new_iter(node, &iterator);
    bool going = true;
    while (going) {
      plist_t item = nullptr;
      plist_array_next_item(node, iterator, &item);
      if (item == nullptr) break;
      going = visit(item, static_cast<const char*>(nullptr));
    }
    std::free(iterator);
    return going;
  }
  if (!PLIST_IS_DICT(node)) return true;
  plist_dict_iter iterator = nullptr;
  plist_dict_new_iter(node, &iterator);
  bool going = true;
  while (going) {
    char* key = nullptr;
    plist_t child = nullptr;
    plist_dict_next_item(node, iterator, &key, &child);
    if (child == nullptr) {
      std::free(key);
      break;
    }
    going = visit(child, static_cast<const char*>(key != nullptr ? key : ""));
    std::free(key);
  }
  std::free(iterator);
  return going;
}

bool stringWellFormed(const char* text, std::size_t length) {
  return text != nullptr && std::memchr(text, 0, length) == nullptr && isWellFormedUtf8(std::string_view(text, length));
}

// A scalar's binary encoding as libplist writes it: the one object of a list holding it alone.
std::optional<std::string> libplistEncoding(plist_t node) {
  char* bytes = nullptr;
  std::uint32_t length = 0;
  plist_t alone = plist_copy(node);
  plist_to_bin(alone, &bytes, &length);
  plist_free(alone);
  std::optional<std::string> encoding;
  if (bytes != nullptr && length >= kHeaderSize + kTrailerSize) {
    const auto* trailer = reinterpret_cast<const std::uint8_t*>(bytes) + length - kTrailerSize;
    std::uint64_t tableOffset = bigEndian(trailer + 24, 8);
    if (tableOffset > kHeaderSize && tableOffset <= length - kTrailerSize) {
      encoding.emplace(bytes + kHeaderSize, tableOffset - kHeaderSize);
    }
  }
  std::free(bytes);
  return encoding;
}

// One libplist value as a new object; containers come back empty, to be filled by the caller.
std::optional<std::uint32_t> convertNode(PropertyList& list, plist_t node) {
  if (PLIST_IS_ARRAY(node)) return addArray(list, {});
  if (PLIST_IS_DICT(node)) return addDictionary(list, {});
  if (PLIST_IS_STRING(node)) {
    std::uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    if (!stringWellFormed(text, length)) return std::nullopt;
    return addString(list, std::string_view(text, length));
  }
  // The common scalars directly, in the form libplist gives them; the rest (reals, dates,
  // UIDs, and integers whose 64 bits libplist may mean as negative or as above 2^63) as the
  // library writes them.
  if (PLIST_IS_BOOLEAN(node)) {
    std::uint8_t value = 0;
    plist_get_bool_val(node, &value);
    return addBool(list, value != 0);
  }
  if (PLIST_IS_UINT(node)) {
    std::uint64_t value = 0;
    plist_get_uint_val(node, &value);
    if ((value >> 63) == 0) return addUnsignedInteger(list, value);
  }
  if (PLIST_IS_DATA(node)) {
    std::uint64_t length = 0;
    const char* bytes = plist_get_data_ptr(node, &length);
    return addData(list, std::span(reinterpret_cast<const std::uint8_t*>(bytes), bytes != nullptr ? length : 0));
  }
  std::optional<std::string> encoding = libplistEncoding(node);
  if (!encoding || encoding->empty() || isContainerMarker(static_cast<std::uint8_t>((*encoding)[0]))) return std::nullopt;
  return addScalar(list, *encoding);
}

std::optional<PropertyList> convertTree(plist_t root) {
  PropertyList list;
  std::optional<std::uint32_t> top = convertNode(list, root);
  if (!top) return std::nullopt;
  list.top = *top;
  std::vector<std::pair<plist_t, std::uint32_t>> pending;
  if (isPlistContainer(root)) pending.emplace_back(root, *top);
  while (!pending.empty()) {
    auto [node, object] = pending.back();
    pending.pop_back();
    std::vector<std::uint32_t> references;
    bool converted = forEachChild(node, [&](plist_t child, const char* key) {
      if (key != nullptr) {
        if (!stringWellFormed(key, std::strlen(key))) return false;
        references.push_back(addString(list, key));
      }
      std::optional<std::uint32_t> value = convertNode(list, child);
      if (!value) return false;
      references.push_back(*value);
      if (isPlistContainer(child)) pending.emplace_back(child, *value);
      return true;
    });
    if (!converted) return std::nullopt;
    list.objects[object].references = std::move(references);
  }
  return list;
}

bool plistNestingWithinLimit(plist_t root) {
  std::vector<std::pair<plist_t, std::size_t>> pending{{root, 1}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (depth > kMaxNesting) return false;
    const std::size_t below = depth + 1;  // clang 14 cannot capture a structured binding
    forEachChild(node, [&](plist_t child, const char*) {
      pending.emplace_back(child, below);
      return true;
    });
  }
  return true;
}

void freePlistWithoutRecursion(plist_t root) {
  // The height of each container, bottom-up, and for each one its children higher than the
  // library may recurse through (with their keys, in a dictionary).
  std::unordered_map<plist_t, std::size_t> height;
  std::unordered_map<plist_t, std::vector<std::pair<plist_t, std::string>>> tallChildren;
  std::vector<std::pair<plist_t, bool>> stack{{root, false}};
  while (!stack.empty()) {
    auto [node, expanded] = stack.back();
    if (!expanded) {
      stack.back().second = true;
      forEachChild(node, [&](plist_t child, const char*) {
        if (isPlistContainer(child)) stack.emplace_back(child, false);
        return true;
      });
      continue;
    }
    stack.pop_back();
    std::size_t own = 1;
    std::vector<std::pair<plist_t, std::string>> tall;
    forEachChild(node, [&](plist_t child, const char* key) {
      auto found = height.find(child);
      std::size_t below = found == height.end() ? 1 : found->second;
      own = std::max(own, below + 1);
      if (below > kMaxNesting) tall.emplace_back(child, key != nullptr ? key : "");
      return true;
    });
    height[node] = own;
    if (!tall.empty()) tallChildren[node] = std::move(tall);
  }
  // Removes the tall subtrees bottom-up, each whole once none of its children is tall, so the
  // library never recurses deeper than the bound and each node is handled once.
  struct Step {
    plist_t node;
    std::size_t next;
  };
  std::vector<Step> path{{root, 0}};
  while (!path.empty()) {
    Step& step = path.back();
    auto found = tallChildren.find(step.node);
    if (found != tallChildren.end() && step.next < found->second.size()) {
      plist_t child = found->second[step.next++].first;
      path.push_back({child, 0});  // invalidates `step`
      continue;
    }
    plist_t node = step.node;
    path.pop_back();
    if (path.empty()) {
      plist_free(node);
      break;
    }
    plist_t parent = path.back().node;
    if (PLIST_IS_ARRAY(parent)) {
      plist_array_item_remove(node);
    } else {
      plist_dict_remove_item(parent, tallChildren[parent][path.back().next - 1].second.c_str());
    }
  }
}

}  // namespace

std::optional<PropertyList> readBinaryPropertyList(std::span<const std::uint8_t> bytes) {
  return BinaryReader(bytes).read();
}

std::string writeBinaryPropertyList(const PropertyList& list) {
  // Numbers the reachable objects in the order first met, breadth first from the top.
  constexpr std::uint32_t unnumbered = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> number(list.objects.size(), unnumbered);
  std::vector<std::uint32_t> order{list.top};
  number[list.top] = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    for (std::uint32_t child : list.objects[order[i]].references) {
      if (number[child] != unnumbered) continue;
      number[child] = static_cast<std::uint32_t>(order.size());
      order.push_back(child);
    }
  }
  const unsigned referenceSize = widthFor(order.size() - 1);
  std::string out = "bplist00";
  // Nearly the size to come: one allocation instead of a doubling series.
  std::size_t expected = 8 + 32;
  for (std::uint32_t index : order) {
    const PropertyListObject& object = list.objects[index];
    expected += object.size + object.references.size() * referenceSize + 10 + 8;
  }
  out.reserve(expected);
  std::vector<std::uint64_t> offsets;
  offsets.reserve(order.size());
  for (std::uint32_t index : order) {
    offsets.push_back(out.size());
    const PropertyListObject& object = list.objects[index];
    if (!isContainerMarker(object.marker)) {
      out += encodingOf(list, index);
      continue;
    }
    const unsigned type = object.marker >> 4;
    const std::size_t references = object.references.size();
    appendMarker(out, type, type == kDictionary ? references / 2 : references);
    if (type == kDictionary) {
      for (std::size_t k = 0; k < references; k += 2) appendBigEndian(out, number[object.references[k]], referenceSize);
      for (std::size_t k = 1; k < references; k += 2) appendBigEndian(out, number[object.references[k]], referenceSize);
    } else {
      for (std::uint32_t child : object.references) appendBigEndian(out, number[child], referenceSize);
    }
  }
  const std::uint64_t tableOffset = out.size();
  const unsigned offsetSize = widthFor(offsets.back());
  for (std::uint64_t offset : offsets) appendBigEndian(out, offset, offsetSize);
  out.append(6, '\0');
  out.push_back(static_cast<char>(offsetSize));
  out.push_back(static_cast<char>(referenceSize));
  appendBigEndian(out, order.size(), 8);
  appendBigEndian(out, 0, 8);
  appendBigEndian(out, tableOffset, 8);
  return out;
}

PropertyList emptyPropertyList() {
  PropertyList list;
  list.top = addContainer(list, kDictionary, {});
  return list;
}

PropertyListType typeOf(const PropertyList& list, std::uint32_t object) {
  std::uint8_t marker = list.objects[object].marker;
  switch (marker >> 4) {
    case 0x0:
      if (marker == 0x08 || marker == 0x09) return PropertyListType::boolean;
      return marker == 0x0F ? PropertyListType::fill : PropertyListType::null;
    case 0x1: return PropertyListType::integer;
    case 0x2: return PropertyListType::real;
    case 0x3: return PropertyListType::date;
    case 0x4: return PropertyListType::data;
    case 0x8: return PropertyListType::uid;
    case kArray: return PropertyListType::array;
    case kSet: return PropertyListType::set;
    case kDictionary: return PropertyListType::dictionary;
    default: return PropertyListType::string;
  }
}

std::string_view encodingOf(const PropertyList& list, std::uint32_t object) {
  const PropertyListObject& found = list.objects[object];
  if (isContainerMarker(found.marker)) return {};
  return std::string_view(list.bytes).substr(found.at, found.size);
}

std::optional<bool> boolValue(const PropertyList& list, std::uint32_t object) {
  if (typeOf(list, object) != PropertyListType::boolean) return std::nullopt;
  return list.objects[object].marker == 0x09;
}

std::optional<std::int64_t> signedValue(const PropertyList& list, std::uint32_t object) {
  auto halves = integerHalves(list, object);
  if (!halves) return std::nullopt;
  auto [high, low] = *halves;
  bool fits = (high == 0 && (low >> 63) == 0) || (high == ~std::uint64_t{0} && (low >> 63) != 0);
  if (!fits) return std::nullopt;
  return static_cast<std::int64_t>(low);
}

std::optional<std::uint64_t> unsignedValue(const PropertyList& list, std::uint32_t object) {
  auto halves = integerHalves(list, object);
  if (!halves || halves->first != 0) return std::nullopt;
  return halves->second;
}

std::optional<double> realValue(const PropertyList& list, std::uint32_t object) {
  if (typeOf(list, object) != PropertyListType::real) return std::nullopt;
  return floatingPoint(list, object);
}

std::optional<double> dateValue(const PropertyList& list, std::uint32_t object) {
  if (typeOf(list, object) != PropertyListType::date) return std::nullopt;
  return floatingPoint(list, object);
}

std::optional<std::uint64_t> uidValue(const PropertyList& list, std::uint32_t object) {
  if (typeOf(list, object) != PropertyListType::uid) return std::nullopt;
  unsigned width = (list.objects[object].marker & 0xF) + 1;
  if (width > 8) return std::nullopt;
  return bigEndian(contentsOf(list, object), width);
}

std::optional<std::string_view> dataValue(const PropertyList& list, std::uint32_t object) {
  if (typeOf(list, object) != PropertyListType::data) return std::nullopt;
  return countedContents(list, object);
}

std::optional<std::string> stringValue(const PropertyList& list, std::uint32_t object) {
  if (typeOf(list, object) != PropertyListType::string) return std::nullopt;
  std::string_view contents = countedContents(list, object);
  unsigned type = list.objects[object].marker >> 4;
  if (type == 0x7) return std::string(contents);
  std::string text;
  text.reserve(contents.size());
  if (type == 0x5) {
    for (char byte : contents) appendWtf8(text, static_cast<unsigned char>(byte));
    return text;
  }
  const auto* units = reinterpret_cast<const std::uint8_t*>(contents.data());
  const std::size_t count = contents.size() / 2;
  for (std::size_t i = 0; i < count; ++i) {
    char32_t unit = static_cast<char32_t>(bigEndian(units + 2 * i, 2));
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < count) {
      char32_t next = static_cast<char32_t>(bigEndian(units + 2 * i + 2, 2));
      if (next >= 0xDC00 && next <= 0xDFFF) {
        appendWtf8(text, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
        ++i;
        continue;
      }
    }
    appendWtf8(text, unit);  // a lone surrogate too, in its three-byte form
  }
  return text;
}

std::optional<std::span<const std::uint32_t>> arrayItems(const PropertyList& list, std::uint32_t object) {
  if (typeOf(list, object) != PropertyListType::array) return std::nullopt;
  return std::span<const std::uint32_t>(list.objects[object].references);
}

std::uint32_t addBool(PropertyList& list, bool value) { return addScalar(list, std::string(1, value ? '\x09' : '\x08')); }

std::uint32_t addInteger(PropertyList& list, std::int64_t value) {
  if (value < 0) {
    std::string encoding = "\x13";
    appendBigEndian(encoding, static_cast<std::uint64_t>(value), 8);
    return addScalar(list, encoding);
  }
  return addUnsignedInteger(list, static_cast<std::uint64_t>(value));
}

std::uint32_t addUnsignedInteger(PropertyList& list, std::uint64_t value) {
  std::string encoding;
  if ((value >> 63) != 0) {
    // Eight bytes would read as negative.
    encoding = "\x14";
    appendBigEndian(encoding, 0, 8);
    appendBigEndian(encoding, value, 8);
  } else {
    unsigned width = widthFor(value);
    encoding.push_back(static_cast<char>(0x10 | std::countr_zero(width)));
    appendBigEndian(encoding, value, width);
  }
  return addScalar(list, encoding);
}

std::uint32_t addReal(PropertyList& list, double value) {
  std::string encoding = "\x23";
  appendBigEndian(encoding, std::bit_cast<std::uint64_t>(value), 8);
  return addScalar(list, encoding);
}

std::uint32_t addDate(PropertyList& list, double secondsSince2001) {
  std::string encoding = "\x33";
  appendBigEndian(encoding, std::bit_cast<std::uint64_t>(secondsSince2001), 8);
  return addScalar(list, encoding);
}

std::uint32_t addUid(PropertyList& list, std::uint64_t value) {
  unsigned width = widthFor(value);
  std::string encoding(1, static_cast<char>(0x80 | (width - 1)));
  appendBigEndian(encoding, value, width);
  return addScalar(list, encoding);
}

std::uint32_t addData(PropertyList& list, std::span<const std::uint8_t> value) {
  std::string encoding;
  appendMarker(encoding, 0x4, value.size());
  encoding.append(value.begin(), value.end());
  return addScalar(list, encoding);
}

std::uint32_t addString(PropertyList& list, std::string_view utf8) { return addScalar(list, encodeString(utf8)); }

std::uint32_t addArray(PropertyList& list, std::vector<std::uint32_t> items) {
  return addContainer(list, kArray, std::move(items));
}

std::uint32_t addStringArray(PropertyList& list, const std::vector<std::string>& strings) {
  std::vector<std::uint32_t> items;
  items.reserve(strings.size());
  for (const std::string& text : strings) items.push_back(addString(list, text));
  return addArray(list, std::move(items));
}

std::uint32_t addDictionary(PropertyList& list, const std::vector<std::pair<std::string, std::uint32_t>>& entries) {
  std::vector<std::uint32_t> references;
  references.reserve(entries.size() * 2);
  for (const auto& [key, value] : entries) {
    references.push_back(addString(list, key));
    references.push_back(value);
  }
  return addContainer(list, kDictionary, std::move(references));
}

std::uint32_t copyValue(PropertyList& to, const PropertyList& from, std::uint32_t object) {
  constexpr std::uint32_t uncopied = std::numeric_limits<std::uint32_t>::max();
  std::unordered_map<std::uint32_t, std::uint32_t> copies;
  // Depth first without recursion; a container is added once its children are.
  std::vector<std::pair<std::uint32_t, bool>> stack{{object, false}};
  while (!stack.empty()) {
    auto [index, childrenDone] = stack.back();
    if (copies.contains(index)) {
      stack.pop_back();
      continue;
    }
    const PropertyListObject& source = from.objects[index];
    if (!isContainerMarker(source.marker)) {
      copies[index] = addScalar(to, std::string(encodingOf(from, index)));
      stack.pop_back();
      continue;
    }
    if (!childrenDone) {
      stack.back().second = true;
      for (std::uint32_t child : source.references) {
        if (!copies.contains(child)) stack.emplace_back(child, false);
      }
      continue;
    }
    std::vector<std::uint32_t> references;
    references.reserve(source.references.size());
    for (std::uint32_t child : source.references) references.push_back(copies.at(child));
    copies[index] = addContainer(to, source.marker >> 4, std::move(references));
    stack.pop_back();
  }
  auto found = copies.find(object);
  return found != copies.end() ? found->second : uncopied;
}

bool sameValue(const PropertyList& a, std::uint32_t first, const PropertyList& b, std::uint32_t second) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pending{{first, second}};
  while (!pending.empty()) {
    auto [left, right] = pending.back();
    pending.pop_back();
    if (typeOf(a, left) != typeOf(b, right) || encodingOf(a, left) != encodingOf(b, right)) return false;
    const std::vector<std::uint32_t>& itemsA = a.objects[left].references;
    const std::vector<std::uint32_t>& itemsB = b.objects[right].references;
    if (itemsA.size() != itemsB.size()) return false;
    for (std::size_t i = 0; i < itemsA.size(); ++i) pending.emplace_back(itemsA[i], itemsB[i]);
  }
  return true;
}

std::vector<DictionaryEntry> dictionaryEntries(const PropertyList& list, std::uint32_t dictionary) {
  std::vector<DictionaryEntry> entries;
  if (typeOf(list, dictionary) != PropertyListType::dictionary) return entries;
  const std::vector<std::uint32_t>& references = list.objects[dictionary].references;
  entries.reserve(references.size() / 2);
  for (std::size_t k = 0; k < references.size(); k += 2) {
    entries.push_back({stringValue(list, references[k]).value_or(std::string()), references[k + 1]});
  }
  return entries;
}

std::optional<std::uint32_t> findValue(const PropertyList& list, std::string_view key) {
  if (typeOf(list, list.top) != PropertyListType::dictionary) return std::nullopt;
  const std::vector<std::uint32_t>& references = list.objects[list.top].references;
  for (std::size_t k = 0; k < references.size(); k += 2) {
    if (keyEquals(list, references[k], key)) return references[k + 1];
  }
  return std::nullopt;
}

bool setValue(PropertyList& list, std::string_view key, std::uint32_t value) {
  if (typeOf(list, list.top) != PropertyListType::dictionary) return false;
  {
    std::vector<std::uint32_t>& references = list.objects[list.top].references;
    for (std::size_t k = 0; k < references.size(); k += 2) {
      if (keyEquals(list, references[k], key)) {
        references[k + 1] = value;
        return true;
      }
    }
  }
  std::uint32_t keyObject = addString(list, key);  // may move the objects
  std::vector<std::uint32_t>& references = list.objects[list.top].references;
  references.push_back(keyObject);
  references.push_back(value);
  return true;
}

bool removeValue(PropertyList& list, std::string_view key) {
  if (typeOf(list, list.top) != PropertyListType::dictionary) return false;
  std::vector<std::uint32_t>& references = list.objects[list.top].references;
  std::size_t kept = 0;
  for (std::size_t k = 0; k < references.size(); k += 2) {
    if (keyEquals(list, references[k], key)) continue;
    references[kept++] = references[k];
    references[kept++] = references[k + 1];
  }
  bool removed = kept != references.size();
  references.resize(kept);
  return removed;
}

std::optional<PropertyList> readXmlPropertyList(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  // The XML reader may look one byte past the end for a terminator.
  std::string text(bytes.begin(), bytes.end());
  plist_t root = nullptr;
  plist_from_xml(text.data(), static_cast<std::uint32_t>(text.size()), &root);
  if (root == nullptr) return std::nullopt;
  std::optional<PropertyList> list;
  if (plistNestingWithinLimit(root)) list = convertTree(root);
  freePlistWithoutRecursion(root);
  return list;
}

}  // namespace platform
