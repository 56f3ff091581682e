/*
 * Decodes, builds, copies, compares and edits property-list values while they stay in their binary
 * encoding. The typed getters check an object's marker byte, then decode its bytes on each call;
 * the adders encode a value and hand it to addScalar or addContainer, which grow the list's shared
 * tables. A container takes its children's indices, so those are added first, and a new value
 * counts only once something reachable from the top refers to it. Growth may move the tables, so
 * no view or reference into them should be held across an add. Indices are used unchecked and must
 * belong to the list they are passed with.
 */
#include "platform/property_list.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <unordered_map>

#include "platform/property_list_encoding.h"
#include "platform/utf8.h"

namespace platform {

namespace bplist {

// Appends a complete encoding to `bytes` and an object that records its place there. The encoding
// must hold at least the marker byte, since the first byte is read without a check. The offset is
// taken before the append, so it marks where the new bytes begin.
std::uint32_t addScalar(PropertyList& list, std::string_view encoding) {
  PropertyListObject object;
  object.marker = static_cast<std::uint8_t>(encoding[0]);
  object.at = list.bytes.size();
  object.size = encoding.size();
  list.bytes += encoding;
  list.objects.push_back(std::move(object));
  return static_cast<std::uint32_t>(list.objects.size() - 1);
}

}  // namespace bplist

namespace {

using namespace bplist;

// Gives the whole encoding, marker and count included. An empty string passes the ASCII test and
// so gets the ASCII marker with a count of zero.
std::string encodeString(std::string_view utf8) {
  const std::u32string points =
      decodeWtf8Lossy(std::span(reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size()));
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
      // A code point above 0xFFFF becomes a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose
      // upper bits 0x3D give 0xD83D and whose lower ten bits 0x200 give 0xDE00.
      units.push_back(static_cast<char16_t>(0xD800 + ((point - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + ((point - 0x10000) & 0x3FF)));
    }
  }
  // The count is in 16-bit units, not code points or bytes, so a surrogate pair counts as two. It
  // can be written only now that the pairs have been split.
  appendMarker(out, 0x6, units.size());
  for (char16_t unit : units) appendBigEndian(out, unit, 2);
  return out;
}

// Only the type goes into the marker; its low four bits stay zero because the number of items is
// the size of `references`. `at` and `size` stay zero too, so a container must never be read
// through them.
std::uint32_t addContainer(PropertyList& list, unsigned type, std::vector<std::uint32_t> references) {
  PropertyListObject object;
  object.marker = static_cast<std::uint8_t>(type << 4);
  object.references = std::move(references);
  list.objects.push_back(std::move(object));
  return static_cast<std::uint32_t>(list.objects.size() - 1);
}

// Points just past the marker, which is where the contents start for scalars without a count. Not
// for containers, which have no bytes of their own.
const std::uint8_t* contentsOf(const PropertyList& list, std::uint32_t object) {
  return reinterpret_cast<const std::uint8_t*>(list.bytes.data() + list.objects[object].at) + 1;
}

// The contents of a counted scalar (data or string), after its marker and count.
std::string_view countedContents(const PropertyList& list, std::uint32_t object) {
  std::string_view encoding = encodingOf(list, object);
  std::size_t skip = 1;
  // Low bits of 0xF mean that the count follows as an integer with its own marker, whose low bits
  // give its width as a power of two. For 0x5F 0x10 0x14 the width is 1, so 1 + 1 + 1 = 3 bytes
  // are skipped before the 20 characters.
  if ((encoding[0] & 0xF) == 0xF) skip += 1 + (std::size_t{1} << (encoding[1] & 0xF));
  return encoding.substr(skip);
}

// The 128-bit two's-complement value of an integer, as its high and low halves.
std::optional<std::pair<std::uint64_t, std::uint64_t>> integerHalves(const PropertyList& list, std::uint32_t object) {
  // The marker's low bits are the base-two logarithm of the width: 0x10 0xFF is one unsigned byte,
  // 255, while 0x13 and eight 0xFF bytes give two all-ones halves, which is -1.
  if (typeOf(list, object) != PropertyListType::integer) return std::nullopt;
  unsigned width = 1u << (list.objects[object].marker & 0xF);
  const std::uint8_t* at = contentsOf(list, object);
  if (width == 16) return std::pair{bigEndian(at, 8), bigEndian(at + 8, 8)};
  std::uint64_t low = bigEndian(at, width);
  // Eight bytes are signed; fewer are unsigned.
  std::uint64_t high = width == 8 && (low >> 63) != 0 ? ~std::uint64_t{0} : 0;
  return std::pair{high, low};
}

// Shared by reals and dates. Low bits of 2 mean a four-byte float, which is widened; anything else
// is read as an eight-byte double, so the caller must have checked the type.
double floatingPoint(const PropertyList& list, std::uint32_t object) {
  const std::uint8_t* at = contentsOf(list, object);
  if ((list.objects[object].marker & 0xF) == 2) return std::bit_cast<float>(static_cast<std::uint32_t>(bigEndian(at, 4)));
  return std::bit_cast<double>(bigEndian(at, 8));
}

// Comparing decoded text lets a key match whether it is stored as ASCII or as UTF-16. An object
// that is not a string matches nothing, not even an empty key.
bool keyEquals(const PropertyList& list, std::uint32_t key, std::string_view text) {
  std::optional<std::string> decoded = stringValue(list, key);
  return decoded && *decoded == text;
}

}  // namespace

// A default-made list has no objects, so its `top` of 0 would point at nothing and typeOf would
// read outside the table. The dictionary added here is object 0, which makes the other calls
// valid.
PropertyList emptyPropertyList() {
  PropertyList list;
  list.top = addContainer(list, kDictionary, {});
  return list;
}

// Judges by the marker alone. The string types 0x5, 0x6 and 0x7 share the default branch, and so
// would an unknown type, so markers must be valid before they enter the table.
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

// The view points into `list.bytes` and is stale once a scalar is added to the list.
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
  // The value fits when the high half merely repeats the low half's sign bit. For 2^63, stored in
  // 16 bytes, high is 0 but the low half's top bit is set, so the result is none, while
  // unsignedValue returns it.
  bool fits = (high == 0 && (low >> 63) == 0) || (high == ~std::uint64_t{0} && (low >> 63) != 0);
  if (!fits) return std::nullopt;
  return static_cast<std::int64_t>(low);
}

std::optional<std::uint64_t> unsignedValue(const PropertyList& list, std::uint32_t object) {
  auto halves = integerHalves(list, object);
  // A negative integer has an all-ones high half, so this one test turns away both negatives and
  // values of 2^64 and more.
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
  // Here the low bits hold the width less one, not its logarithm as for integers: 0x83 is four
  // bytes. Widths above 8 would not fit the result and give none.
  unsigned width = (list.objects[object].marker & 0xF) + 1;
  if (width > 8) return std::nullopt;
  return bigEndian(contentsOf(list, object), width);
}

// Returns a view into `list.bytes`, not a copy; copy it before adding anything to the same list.
std::optional<std::string_view> dataValue(const PropertyList& list, std::uint32_t object) {
  if (typeOf(list, object) != PropertyListType::data) return std::nullopt;
  return countedContents(list, object);
}

std::optional<std::string> stringValue(const PropertyList& list, std::uint32_t object) {
  if (typeOf(list, object) != PropertyListType::string) return std::nullopt;
  std::string_view contents = countedContents(list, object);
  unsigned type = list.objects[object].marker >> 4;
  // Type 0x7 already holds UTF-8 and is passed on as it stands, unchecked.
  if (type == 0x7) return std::string(contents);
  std::string text;
  text.reserve(contents.size());
  if (type == 0x5) {
    // The cast to unsigned char keeps bytes from 0x80 up from turning negative: 0xE9 becomes
    // U+00E9.
    for (char byte : contents) appendUtf8(text, static_cast<unsigned char>(byte));
    return text;
  }
  const auto* units = reinterpret_cast<const std::uint8_t*>(contents.data());
  const std::size_t count = contents.size() / 2;
  for (std::size_t i = 0; i < count; ++i) {
    char32_t unit = static_cast<char32_t>(bigEndian(units + 2 * i, 2));
    // Joins a high surrogate with the low one after it, undoing the split in encodeString: 0xD83D
    // and 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The bound on `i + 1` stops a high
    // surrogate at the very end from reading past the contents.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < count) {
      char32_t next = static_cast<char32_t>(bigEndian(units + 2 * i + 2, 2));
      if (next >= 0xDC00 && next <= 0xDFFF) {
        appendUtf8(text, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
        ++i;
        continue;
      }
    }
    appendUtf8(text, unit);  // a lone surrogate too, in its three-byte form
  }
  return text;
}

std::optional<std::span<const std::uint32_t>> arrayItems(const PropertyList& list, std::uint32_t object) {
  if (typeOf(list, object) != PropertyListType::array) return std::nullopt;
  return std::span<const std::uint32_t>(list.objects[object].references);
}

std::uint32_t addBool(PropertyList& list, bool value) { return addScalar(list, std::string(1, value ? '\x09' : '\x08')); }

std::uint32_t addInteger(PropertyList& list, std::int64_t value) {
  // Negative values take all eight bytes even when small, because shorter widths are read back as
  // unsigned: -1 in one byte would come back as 255.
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
    // Eight zero bytes form the high half, so integerHalves sees a positive 128-bit value.
    appendBigEndian(encoding, 0, 8);
    appendBigEndian(encoding, value, 8);
  } else {
    unsigned width = widthFor(value);
    // The width must be a power of two, since the marker stores its logarithm: a width of 4 has
    // two trailing zero bits and gives 0x12.
    encoding.push_back(static_cast<char>(0x10 | std::countr_zero(width)));
    appendBigEndian(encoding, value, width);
  }
  return addScalar(list, encoding);
}

// Stored as a double whatever the value; in 0x23 the 2 is the type and the 3 stands for 2^3 = 8
// bytes. Dates use 0x33 in the same way.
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

// Keys are encoded here, but each value must already be an index in this list. Repeated keys are
// kept, and each gets its own string object.
std::uint32_t addDictionary(PropertyList& list, const std::vector<std::pair<std::string, std::uint32_t>>& entries) {
  std::vector<std::uint32_t> references;
  references.reserve(entries.size() * 2);
  for (const auto& [key, value] : entries) {
    references.push_back(addString(list, key));
    references.push_back(value);
  }
  return addContainer(list, kDictionary, std::move(references));
}

// Both lists keep their own `top`, so the caller must link the returned index into `to`. No
// container may reach itself, or the stack would grow without end.
std::uint32_t copyValue(PropertyList& to, const PropertyList& from, std::uint32_t object) {
  constexpr std::uint32_t uncopied = std::numeric_limits<std::uint32_t>::max();
  std::unordered_map<std::uint32_t, std::uint32_t> copies;
  // Depth first without recursion; a container is added once its children are.
  std::vector<std::pair<std::uint32_t, bool>> stack{{object, false}};
  while (!stack.empty()) {
    // Copied out by value, because pushing children below may move the stack's storage.
    auto [index, childrenDone] = stack.back();
    // A shared object can be on the stack several times. In an array that names one string twice,
    // both entries are pushed, the first one popped makes the copy and the second is dropped here.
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
      // Marked before the children are pushed, while this entry is still the last. When it
      // surfaces again, all its children have been copied and `copies.at` below finds each of
      // them.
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
    // Containers have empty encodings, so the type test is what tells an empty array from an empty
    // dictionary. Scalars must match in form too: 1 stored in one byte differs from 1 stored in
    // eight.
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
  // Relies on a dictionary's references coming in pairs, key then value. A key that is not a
  // string is reported as empty text.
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

// The value must already be in this list. One that is replaced stays in the table, merely no
// longer referred to from this entry.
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
  // Fetched again after addString, since a reference taken before it could point into freed
  // storage; the block above ends the earlier one for the same reason.
  std::vector<std::uint32_t>& references = list.objects[list.top].references;
  references.push_back(keyObject);
  references.push_back(value);
  return true;
}

bool removeValue(PropertyList& list, std::string_view key) {
  if (typeOf(list, list.top) != PropertyListType::dictionary) return false;
  std::vector<std::uint32_t>& references = list.objects[list.top].references;
  // Closes the gaps in place; `kept` never passes `k`, so no unread pair is overwritten. Removing
  // a from the keys a, b, a moves b's pair to the front and leaves `kept` at 2 out of 6, so the
  // list shrinks and the result is true.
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

}  // namespace platform
