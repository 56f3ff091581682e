/*
 * Decodes the binary property-list format into a PropertyList and encodes one back. Reading checks
 * the trailer, copies the input into the list, then walks from the top object, finding each one
 * through the offset table; scalars stay as ranges of the copied bytes and containers become
 * vectors of object indexes. A malformed part met on the way makes the whole read give none.
 * Writing numbers the reachable objects, then emits them, the offset table and the trailer in that
 * order. In memory a dictionary alternates key and value, while in the file all its keys come
 * before its values.
 */
#include "platform/property_list.h"

#include <cstring>
#include <limits>

#include "platform/property_list_encoding.h"

namespace platform {
namespace {

using namespace bplist;

class BinaryReader {
 public:
  explicit BinaryReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // Good for one call per reader, since the list is moved out at the end. The trailer comes first:
  // its checks bound the resize by the input's size and make both narrowing casts lossless.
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
    // The trailer's first six bytes are not looked at. The three 8-byte fields after the widths
    // are big-endian.
    offsetSize_ = trailer[6];
    referenceSize_ = trailer[7];
    objectCount_ = bigEndian(trailer + 8, 8);
    topObject_ = bigEndian(trailer + 16, 8);
    tableOffset_ = bigEndian(trailer + 24, 8);
    const std::uint64_t tableEnd = bytes_.size() - kTrailerSize;
    // A zero width would divide by zero below and in parse(), and bigEndian() can hold no more
    // than 8 bytes.
    if (offsetSize_ == 0 || offsetSize_ > 8 || referenceSize_ == 0 || referenceSize_ > 8) return false;
    // Indexes are kept in 32 bits throughout, so a larger count could not be addressed.
    if (objectCount_ == 0 || objectCount_ > std::numeric_limits<std::uint32_t>::max()) return false;
    if (topObject_ >= objectCount_ || tableOffset_ < kHeaderSize || tableOffset_ > tableEnd) return false;
    // A crafted file may let containers share their reference bytes; what no real file
    // exceeds (each reference in bytes of its own) keeps the table linear in the input.
    referenceBudget_ = tableOffset_ - kHeaderSize;
    // The table must have room for every entry before the trailer: 100 objects with 2-byte offsets
    // need 200 bytes. parse() relies on this to read an entry without a check of its own.
    return objectCount_ <= (tableEnd - tableOffset_) / offsetSize_;
  }

  // The element count and where the contents start, for a marker at `offset`.
  bool count(std::uint64_t offset, std::uint64_t& elements, std::uint64_t& start) const {
    // Low bits of 0xF mean that an integer object holding the real count follows. For 5F 11 01 00
    // the size marker 11 gives a width of 2, so elements is 256 and start is offset + 4.
    elements = bytes_[offset] & 0xF;
    start = offset + 1;
    if (elements != 0xF) return true;
    if (start >= tableOffset_) return false;
    std::uint8_t sizeMarker = bytes_[start];
    if ((sizeMarker >> 4) != 0x1 || (sizeMarker & 0xF) > 3) return false;
    unsigned width = 1u << (sizeMarker & 0xF);
    // start is below tableOffset_ here, so the subtraction cannot wrap. On success start is at
    // most tableOffset_, which parse() needs for its own subtraction.
    if (tableOffset_ - start - 1 < width) return false;
    elements = bigEndian(bytes_.data() + start + 1, width);
    start += 1 + width;
    return true;
  }

  // The size of a scalar's contents after the marker and count; none for a bad marker.
  static std::optional<std::uint64_t> contentSize(std::uint8_t marker, std::uint64_t elements) {
    // For types 0 to 3 and 8 the low bits give the size or the exact value, and elements is
    // ignored: marker 0x12 is an integer of 1 << 2 = 4 bytes.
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
        // Type 6 counts two-byte units; without this limit the doubling could wrap to a small size
        // that passes the room check.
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
    // Objects must lie between the header and the offset table, so an offset into either the table
    // or the trailer is malformed.
    if (offset < kHeaderSize || offset >= tableOffset_) return false;
    PropertyListObject& object = list_.objects[index];
    object.marker = bytes_[offset];
    unsigned type = object.marker >> 4;
    std::uint64_t elements = 0, start = 0;
    bool counted = type == 0x4 || type == 0x5 || type == 0x6 || type == 0x7 || isContainerMarker(object.marker);
    if (counted && !count(offset, elements, start)) return false;
    if (!counted) start = offset + 1;
    // Contents may run up to the offset table and no further.
    const std::uint64_t room = tableOffset_ - start;
    if (!isContainerMarker(object.marker)) {
      std::optional<std::uint64_t> size = contentSize(object.marker, elements);
      if (!size || *size > room) return false;
      // The range covers marker, count and contents, and indexes list_.bytes as well, because that
      // is a whole copy of the input.
      object.at = offset;
      object.size = start + *size - offset;
      return true;
    }
    std::uint64_t references = elements;
    if (type == kDictionary) {
      // Checked before the doubling so that it cannot overflow.
      if (elements > room) return false;
      references = elements * 2;
    }
    // Dividing first proves that the product on the right cannot overflow. The budget is shared by
    // all containers and only shrinks, so overlapping ones cannot multiply the memory used.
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
    // Objects never reached stay unseen and are not parsed or checked.
    std::vector<std::uint8_t> state(list_.objects.size(), unseen);
    struct Frame {
      std::uint32_t object;
      std::size_t next;
    };
    std::vector<Frame> path;
    if (!parse(list_.top)) return false;
    state[list_.top] = isContainerMarker(list_.objects[list_.top].marker) ? onPath : done;
    // A scalar as the top leaves the path empty, and the loop is skipped.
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
      // A child still on the path is its own ancestor, so this is a cycle. One that is done may be
      // shared by several parents and is not parsed again.
      if (state[child] == onPath) return false;
      if (state[child] == unseen) {
        if (!parse(child)) return false;
        bool container = isContainerMarker(list_.objects[child].marker);
        state[child] = container ? onPath : done;
        if (container) path.push_back({child, 0});  // invalidates `frame` and `parent`
      }
      // Checked after the parse, which sets the marker, and for shared children too, since an
      // object first met as a value may be a key here.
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
  // Bytes of container references that parse() may still accept.
  std::uint64_t referenceBudget_ = 0;
  PropertyList list_;
};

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
  // order grows while it is scanned, serving as both queue and result. An object referenced many
  // times is numbered, and so written, once; unreachable ones are left out.
  for (std::size_t i = 0; i < order.size(); ++i) {
    for (std::uint32_t child : list.objects[order[i]].references) {
      if (number[child] != unnumbered) continue;
      number[child] = static_cast<std::uint32_t>(order.size());
      order.push_back(child);
    }
  }
  // CoreFoundation wants each width to hold one more than the largest value written in it:
  // the object count itself, and the offset table's own offset.
  const unsigned referenceSize = widthFor(order.size());
  std::string out = "bplist00";
  // Nearly the size to come: one allocation instead of a doubling series.
  std::size_t expected = 8 + 32;
  for (std::uint32_t index : order) {
    const PropertyListObject& object = list.objects[index];
    // The 10 covers the longest marker with its count (1 + 1 + 8 bytes), and the 8 the widest
    // offset table entry.
    expected += object.size + object.references.size() * referenceSize + 10 + 8;
  }
  out.reserve(expected);
  std::vector<std::uint64_t> offsets;
  offsets.reserve(order.size());
  for (std::uint32_t index : order) {
    // Pushed in the order of numbering, so that entry n of the table locates object n.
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
      // Splits the pairs back into the file's layout: keys from the even slots, then values from
      // the odd ones.
      for (std::size_t k = 0; k < references; k += 2) appendBigEndian(out, number[object.references[k]], referenceSize);
      for (std::size_t k = 1; k < references; k += 2) appendBigEndian(out, number[object.references[k]], referenceSize);
    } else {
      for (std::uint32_t child : object.references) appendBigEndian(out, number[child], referenceSize);
    }
  }
  const std::uint64_t tableOffset = out.size();
  const unsigned offsetSize = widthFor(tableOffset);
  for (std::uint64_t offset : offsets) appendBigEndian(out, offset, offsetSize);
  // Completes the 32-byte trailer: 6 zero bytes, two widths and three 8-byte numbers. The top is 0
  // because it was numbered first.
  out.append(6, '\0');
  out.push_back(static_cast<char>(offsetSize));
  out.push_back(static_cast<char>(referenceSize));
  appendBigEndian(out, order.size(), 8);
  appendBigEndian(out, 0, 8);
  appendBigEndian(out, tableOffset, 8);
  return out;
}

}  // namespace platform
