#pragma once

// Apple's binary property list ("bplist00") held as the file holds it: a table of objects in
// which containers refer to other objects by index. Nothing is ever expanded into a tree, so a
// list whose objects share references costs no more in memory than on disk, and every value we
// do not touch is written back byte for byte.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

enum class PropertyListType : std::uint8_t {
  null, boolean, fill, integer, real, date, data, string, uid, array, set, dictionary,
};

struct PropertyListObject {
  std::uint8_t marker = 0;  // the object's first byte; its high four bits are the type
  // Scalars: where the whole encoding (marker, length, contents) lies in PropertyList::bytes.
  std::size_t at = 0;
  std::size_t size = 0;
  // Containers: the objects referred to; a dictionary's as key, value, key, value...
  std::vector<std::uint32_t> references;
};

struct PropertyList {
  // The encodings of the scalars: the file as read, then those of values added since. Objects
  // point into it rather than owning copies, so objects that overlap in a file (which no writer
  // makes, but a crafted file may) cost nothing more.
  std::string bytes;
  std::vector<PropertyListObject> objects;
  std::uint32_t top = 0;
};

// None when the bytes are not a well-formed binary list: bad header, trailer, sizes, offsets or
// references, an object running into the offset table, a dictionary key that is not a string,
// or a container reachable from itself. Only objects reachable from the top are checked (and
// kept). Linear in time and memory; any depth is fine.
std::optional<PropertyList> readBinaryPropertyList(std::span<const std::uint8_t> bytes);

// The objects reachable from the top, each once, scalars verbatim, with the smallest offset
// and reference widths that CoreFoundation accepts (wide enough for the object count and for
// the offset table's offset).
std::string writeBinaryPropertyList(const PropertyList& list);

// An XML list, through libplist, each value converted to its binary form. None when libplist
// cannot read it, when it nests deeper than libplist handles safely, or when a string or key
// is not well-formed UTF-8 or holds a NUL (libplist would have altered it).
std::optional<PropertyList> readXmlPropertyList(std::span<const std::uint8_t> bytes);

// A list holding an empty dictionary.
PropertyList emptyPropertyList();

PropertyListType typeOf(const PropertyList& list, std::uint32_t object);

// A scalar's encoding as it will be written; empty for a container.
std::string_view encodingOf(const PropertyList& list, std::uint32_t object);

// Typed views; none when the object is of another type.
std::optional<bool> boolValue(const PropertyList& list, std::uint32_t object);
// An integer; none also when its value is out of that type's range.
std::optional<std::int64_t> signedValue(const PropertyList& list, std::uint32_t object);
std::optional<std::uint64_t> unsignedValue(const PropertyList& list, std::uint32_t object);
std::optional<double> realValue(const PropertyList& list, std::uint32_t object);
// Seconds since 2001-01-01 00:00:00 UTC.
std::optional<double> dateValue(const PropertyList& list, std::uint32_t object);
std::optional<std::uint64_t> uidValue(const PropertyList& list, std::uint32_t object);
std::optional<std::string_view> dataValue(const PropertyList& list, std::uint32_t object);
// UTF-8; an ASCII-marker string's bytes from 0x80 as U+0080..U+00FF, a lone UTF-16 surrogate
// in its three-byte (WTF-8) form, so that every string converts back to the same code units.
std::optional<std::string> stringValue(const PropertyList& list, std::uint32_t object);
std::optional<std::span<const std::uint32_t>> arrayItems(const PropertyList& list, std::uint32_t object);

// New values, appended to the table; each gives the new object's index.
std::uint32_t addBool(PropertyList& list, bool value);
std::uint32_t addInteger(PropertyList& list, std::int64_t value);
std::uint32_t addUnsignedInteger(PropertyList& list, std::uint64_t value);
std::uint32_t addReal(PropertyList& list, double value);
std::uint32_t addDate(PropertyList& list, double secondsSince2001);
std::uint32_t addUid(PropertyList& list, std::uint64_t value);
std::uint32_t addData(PropertyList& list, std::span<const std::uint8_t> value);
// From UTF-8 (WTF-8 surrogates allowed): the ASCII marker when every code point is below
// 0x80, else UTF-16; each ill-formed byte sequence becomes U+FFFD.
std::uint32_t addString(PropertyList& list, std::string_view utf8);
std::uint32_t addArray(PropertyList& list, std::vector<std::uint32_t> items);
std::uint32_t addStringArray(PropertyList& list, const std::vector<std::string>& strings);
std::uint32_t addDictionary(PropertyList& list, const std::vector<std::pair<std::string, std::uint32_t>>& entries);

// Copies the object and all it refers to from `from` into `to`, scalars verbatim, each object
// once however often it is referred to; gives the copy's index.
std::uint32_t copyValue(PropertyList& to, const PropertyList& from, std::uint32_t object);

// Equal in type and shape, scalars byte for byte in their encodings, containers item by item
// in order (a dictionary's repeated keys included).
bool sameValue(const PropertyList& a, std::uint32_t first, const PropertyList& b, std::uint32_t second);

struct DictionaryEntry {
  std::string key;
  std::uint32_t value;
};

// The entries of a dictionary in order, duplicate keys included; empty for any other object.
std::vector<DictionaryEntry> dictionaryEntries(const PropertyList& list, std::uint32_t dictionary);

// On the top dictionary. Keys compare by their decoded text, NULs included. A list read from
// a file may hold a key twice: both entries are kept and written back; a lookup finds the
// first, and setting replaces the first's value and leaves the others.
std::optional<std::uint32_t> findValue(const PropertyList& list, std::string_view key);
// False when the top object is not a dictionary.
bool setValue(PropertyList& list, std::string_view key, std::uint32_t value);
// Removes every entry with the key, so that it reads as absent; false when there was none.
bool removeValue(PropertyList& list, std::string_view key);

}  // namespace platform
