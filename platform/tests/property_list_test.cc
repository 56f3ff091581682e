/*
 * Tests the property list reader and writer against libplist, Python's plistlib and lists built
 * byte by byte. Both sides of a comparison are rendered to one text form, canonical for the
 * project's lists and canonicalNode for libplist's trees, so equal text means equal values in
 * equal order. Raw lists come from craft, which computes the offsets but checks nothing, so that a
 * test can break one rule at a time. What the writer produces goes through writeChecked, which
 * also checks the trailer, before it is read back or handed to another reader.
 */
#include "platform/property_list.h"

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "testing/core_foundation_trailer.h"

namespace platform {
namespace {

// The span borrows the string's memory. Many callers pass a temporary, which lives only to the end
// of the full expression, so the result is used inside the read call and never stored.
std::span<const std::uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The loop variable is unsigned so that a byte such as 0xE9 indexes the digits with 14 and 9; as a
// signed char it would be negative.
std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : bytes) {
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
  }
  return out;
}

// Gives the low `width` bytes of the value, most significant first, and drops higher bits
// silently: 300 in two bytes is 01 2C. The width must not pass 8, the size of the value.
std::string bigEndian(std::uint64_t value, unsigned width) {
  std::string out;
  for (unsigned i = width; i-- > 0;) out += static_cast<char>(value >> (8 * i) & 0xFF);
  return out;
}

// Prints the bit pattern instead of a decimal, so two reals match only when they are the same
// bits: 0.5 gives 3fe0000000000000, and 0.0 and -0.0 differ.
std::string realHex(double value) { return hex(bigEndian(std::bit_cast<std::uint64_t>(value), 8)); }

// The canonical form that plist_oracle.py prints too. Sets print as arrays (libplist reads
// them as arrays). With `integerBits`, integers print as the 64 bits libplist keeps of them.
std::string canonical(const PropertyList& list, std::uint32_t object, bool integerBits) {
  // Containers recurse through their references, so a shared object is printed at each place that
  // refers to it and the text has the size of the expanded tree. The tests of very deep or heavily
  // shared lists therefore walk or count objects and do not call this.
  switch (typeOf(list, object)) {
    case PropertyListType::null: return "null";
    case PropertyListType::fill: return "fill";
    case PropertyListType::boolean: return *boolValue(list, object) ? "true" : "false";
    case PropertyListType::integer: {
      if (integerBits) {
        // The first byte of an encoding is its marker; the rest is the number. Only the last eight
        // bytes count, so a 16-byte integer loses its high half, and an eight-byte -42 prints as
        // 18446744073709551574, as canonicalNode prints it.
        std::string_view contents = encodingOf(list, object).substr(1);
        std::uint64_t low = 0;
        for (unsigned char byte : contents.substr(contents.size() > 8 ? contents.size() - 8 : 0)) low = low << 8 | byte;
        return "i:" + std::to_string(low);
      }
      // Signed comes first so that negative numbers keep their sign; unsigned then covers 2^63 up
      // to 2^64 - 1. A 16-byte integer outside both ranges, such as 2^64 + 5 in foreignSuite,
      // prints as i:?.
      if (auto value = signedValue(list, object)) return "i:" + std::to_string(*value);
      if (auto value = unsignedValue(list, object)) return "i:" + std::to_string(*value);
      return "i:?";
    }
    case PropertyListType::real: return "r:" + realHex(*realValue(list, object));
    // Floored, not truncated, so that times before the epoch agree with canonicalNode: -0.25 gives
    // -1.
    case PropertyListType::date: return "d:" + std::to_string(static_cast<long long>(std::floor(*dateValue(list, object))));
    case PropertyListType::data: return "x:" + hex(*dataValue(list, object));
    case PropertyListType::string: return "s:" + hex(*stringValue(list, object));
    case PropertyListType::uid: return "u:" + std::to_string(uidValue(list, object).value_or(0));
    case PropertyListType::array:
    case PropertyListType::set: {
      std::string out = "[";
      for (std::uint32_t item : list.objects[object].references) {
        // A size above 1 means that something already follows the bracket, so a comma goes before
        // every item but the first.
        out += (out.size() > 1 ? "," : "") + canonical(list, item, integerBits);
      }
      return out + "]";
    }
    // Entries print in stored order and duplicates are not merged, so a changed key order counts
    // as a difference. Keys are in hex so that no byte of a key can be taken for a separator.
    case PropertyListType::dictionary: {
      std::string out = "{";
      for (const DictionaryEntry& entry : dictionaryEntries(list, object)) {
        out += (out.size() > 1 ? "," : "") + hex(entry.key) + ":" + canonical(list, entry.value, integerBits);
      }
      return out + "}";
    }
  }
  return "?";
}

std::string canonical(const PropertyList& list, bool integerBits = false) { return canonical(list, list.top, integerBits); }

// Must print each type exactly as canonical does. libplist hands integers out here as unsigned 64
// bits, so the matching call of canonical needs integerBits set to true.
std::string canonicalNode(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      std::uint8_t value = 0;
      plist_get_bool_val(node, &value);
      return value != 0 ? "true" : "false";
    }
    case PLIST_UINT: {
      std::uint64_t value = 0;
      plist_get_uint_val(node, &value);
      return "i:" + std::to_string(value);
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      return "r:" + realHex(value);
    }
    case PLIST_DATE: {
      std::int32_t seconds = 0, microseconds = 0;
      plist_get_date_val(node, &seconds, &microseconds);
      // Negative microseconds mean that the seconds were cut toward zero; one less is then the
      // floor. For -0.25 the parts are 0 and -250000, which gives -1.
      return "d:" + std::to_string(seconds - (microseconds < 0 ? 1 : 0));
    }
    case PLIST_DATA: {
      std::uint64_t length = 0;
      const char* bytes = plist_get_data_ptr(node, &length);
      // A null pointer is replaced by an empty text, so a node without bytes prints as plain x:.
      return "x:" + hex(std::string_view(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0));
    }
    case PLIST_STRING: {
      std::uint64_t length = 0;
      const char* text = plist_get_string_ptr(node, &length);
      // The length comes from libplist, so a NUL inside the text does not end it.
      return "s:" + hex(std::string_view(text, length));
    }
    case PLIST_UID: {
      std::uint64_t value = 0;
      plist_get_uid_val(node, &value);
      return "u:" + std::to_string(value);
    }
    case PLIST_ARRAY: {
      std::string out = "[";
      for (std::uint32_t i = 0; i < plist_array_get_size(node); ++i) {
        out += (out.size() > 1 ? "," : "") + canonicalNode(plist_array_get_item(node, i));
      }
      return out + "]";
    }
    case PLIST_DICT: {
      std::string out = "{";
      plist_dict_iter iterator = nullptr;
      plist_dict_new_iter(node, &iterator);
      for (;;) {
        char* key = nullptr;
        plist_t child = nullptr;
        plist_dict_next_item(node, iterator, &key, &child);
        // The iterator signals its end by a null child. Each key is a copy that belongs to the
        // caller, so it is freed on every round, and the iterator itself after the loop.
        if (child == nullptr) break;
        out += (out.size() > 1 ? "," : "") + hex(key) + ":" + canonicalNode(child);
        std::free(key);
      }
      std::free(iterator);
      return out + "}";
    }
    default: return "?";
  }
}

// Owns a libplist tree and frees it when the scope ends, also when an ASSERT leaves the test
// early. Freeing the root frees everything attached to it. A copy would free the same tree twice,
// so it is passed by reference.
struct Node {
  plist_t node = nullptr;
  ~Node() { plist_free(node); }
};

// libplist allocates the buffer; the bytes are copied with their length, since they contain NULs,
// and the buffer is then freed.
std::string libplistBinary(plist_t node) {
  char* bytes = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(node, &bytes, &length);
  std::string out(bytes, length);
  std::free(bytes);
  return out;
}

// The node stays null when libplist refuses the bytes, which callers test for. Pass an empty Node:
// a tree already in it would be overwritten without being freed.
void libplistParse(const std::string& bytes, Node& into) {
  plist_from_bin(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &into.node);
}

// The writer's output, checked as CoreFoundation would read it.
std::string writeChecked(const PropertyList& list) {
  // An empty fault text means that the trailer passed. EXPECT is used because ASSERT needs a void
  // function; a fault is recorded and the bytes are still returned.
  std::string bytes = writeBinaryPropertyList(list);
  EXPECT_EQ(testing_support::coreFoundationTrailerFault(bytes), "");
  return bytes;
}

// A binary list of raw object encodings, in which the caller has written each reference
// with `referenceSize` bytes; offsets take four bytes.
std::string craft(const std::vector<std::string>& objects, std::uint64_t top = 0, unsigned referenceSize = 1) {
  // Builds the format in file order: eight header bytes, the objects, the table of their offsets,
  // then the 32-byte trailer. An object's number is its position in the vector. For one empty
  // array, A0, the object is at 8, the table at 9 and the whole list is 45 bytes.
  std::string out = "bplist00";
  std::string table;
  for (const std::string& object : objects) {
    table += bigEndian(out.size(), 4);
    out += object;
  }
  std::uint64_t tableOffset = out.size();
  // The trailer opens with six zero bytes, the offset width and the reference width; the object
  // count, the top object and the table's offset follow with eight bytes each.
  out += table + std::string(6, '\0') + static_cast<char>(4) + static_cast<char>(referenceSize);
  return out + bigEndian(objects.size(), 8) + bigEndian(top, 8) + bigEndian(tableOffset, 8);
}

// One byte, so it fits only lists crafted with the default reference size and indices up to 255.
std::string ref(unsigned index) { return std::string(1, static_cast<char>(index)); }

// The length goes into the low four bits of the marker, where 15 means that a separate count
// follows, so the text may have at most 14 bytes. Bytes above 0x7F pass unchanged, which some
// tests rely on.
std::string ascii(const std::string& text) { return static_cast<char>(0x50 | text.size()) + text; }

// The count is in 16-bit units, not bytes or characters, and must stay below 15. A single U+00E9
// gives 61 00 E9; a surrogate pair counts as two.
std::string utf16(const std::u16string& units) {
  std::string out(1, static_cast<char>(0x60 | units.size()));
  for (char16_t unit : units) out += bigEndian(unit, 2);
  return out;
}

// A suite holding what libplist cannot carry: strings with a NUL, a lone surrogate, a 16-byte
// integer, a float32, a date, a UID, a set and a value shared by two keys.
std::string foreignSuite() {
  const char* keys[] = {"nul", "utf16", "big", "f32", "date", "uid", "set", "shared1", "shared2"};
  // Object 0 is the dictionary: D9 for nine pairs, then all key references 1 to 9, then all value
  // references. Value 17 appears twice, which makes shared1 and shared2 the same object.
  std::vector<std::string> objects(1, "\xD9");
  for (unsigned i = 1; i <= 9; ++i) objects[0] += ref(i);
  for (unsigned value : {10, 11, 12, 13, 14, 15, 16, 17, 17}) objects[0] += ref(value);
  for (const char* key : keys) objects.push_back(ascii(key));
  // The values are pushed in index order, starting at 10, and must stay so, because the references
  // above are written as numbers. Object 18, the string m, is reached only through the set and the
  // array.
  objects.push_back(ascii(std::string("a\0b", 3)));
  // The surrogate D800 stands alone because the unit after it is x, not a low surrogate.
  objects.push_back(utf16({0x00E9, 0x0000, 0xD800, u'x'}));
  // High half 1 and low half 5 make 2^64 + 5, which fits neither 64-bit view.
  objects.push_back("\x14" + bigEndian(1, 8) + bigEndian(5, 8));
  objects.push_back("\x22" + bigEndian(std::bit_cast<std::uint32_t>(1.5f), 4));
  // The quarter second would show a date that was cut to whole seconds on the way.
  objects.push_back("\x33" + bigEndian(std::bit_cast<std::uint64_t>(600000000.25), 8));
  // The low four bits of a UID marker are its byte count less one, so 81 announces two bytes: 01
  // 2C.
  objects.push_back("\x81" + bigEndian(300, 2));
  objects.push_back("\xC2" + ref(10) + ref(18));
  objects.push_back("\xA2" + ref(18) + ref(10));
  objects.push_back(ascii("m"));
  return craft(objects);
}

// A list made with the constructors, holding only what libplist and plistlib both carry.
PropertyList constructedList() {
  PropertyList list = emptyPropertyList();
  // One string object, referred to three times below: as first, inside list and as again.
  std::uint32_t shared = addString(list, "BuiltInSpeakerDevice");
  setValue(list, "KavelinBluetoothCut", addBool(list, true));
  setValue(list, "off", addBool(list, false));
  setValue(list, "small", addInteger(list, 7));
  setValue(list, "negative", addInteger(list, -42));
  setValue(list, "wide", addInteger(list, (std::int64_t{1} << 40) + 3));
  setValue(list, "huge", addUnsignedInteger(list, ~std::uint64_t{0}));
  setValue(list, "ratio", addReal(list, 0.1));
  // 300 bytes need a two-byte count, and since 7 is odd the first 256 of them already take every
  // byte value once.
  std::vector<std::uint8_t> blob(300);
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i * 7);
  setValue(list, "KavelinMutedOutputDetails", addData(list, blob));
  // Holds text of two, three and four UTF-8 bytes; the last needs a surrogate pair in UTF-16. The
  // literal is split because the e would otherwise be read as part of the hex escape.
  setValue(list, "text", addString(list, "Gr\xC3\xBC\xC3\x9F" "e \xE2\x80\x94 \xF0\x9F\x94\x8A"));
  std::vector<std::string> many;
  // Twenty items are more than the marker's four bits can count, so the array needs a separate
  // count.
  for (int i = 0; i < 20; ++i) many.push_back("Speaker-" + std::to_string(i));
  setValue(list, "KavelinMutedSpeakers", addStringArray(list, many));
  setValue(list, "nested", addDictionary(list, {{"first", shared}, {"list", addArray(list, {shared, addReal(list, 2.5)})}}));
  setValue(list, "again", shared);
  return list;
}

// Checks both directions: a tree built and written by libplist must read the same here, and lists
// written here must read the same in libplist.
TEST(PropertyListOracle, ListsWrittenByLibplistReadTheSameAndOursReadBackInLibplist) {
  Node tree{plist_new_dict()};
  plist_dict_set_item(tree.node, "flag", plist_new_bool(1));
  plist_dict_set_item(tree.node, "count", plist_new_uint(7));
  plist_dict_set_item(tree.node, "wide", plist_new_uint(70000));
  // This value and the bits of -42 below both have the top bit set, so a signed and an unsigned
  // reading differ. Both sides are compared as raw 64 bits.
  plist_dict_set_item(tree.node, "big", plist_new_uint((std::uint64_t{1} << 63) + 1));
  plist_dict_set_item(tree.node, "negative", plist_new_uint(static_cast<std::uint64_t>(-42)));
  plist_dict_set_item(tree.node, "ratio", plist_new_real(0.1));
  plist_dict_set_item(tree.node, "when", plist_new_date(600000000, 0));
  std::string blob(300, 'b');
  plist_dict_set_item(tree.node, "blob", plist_new_data(blob.data(), blob.size()));
  plist_dict_set_item(tree.node, "name", plist_new_string("BuiltInSpeakerDevice"));
  plist_dict_set_item(tree.node, "t\xC3\xA9xt", plist_new_string("\xF0\x9F\x94\x8A caf\xC3\xA9"));
  plist_dict_set_item(tree.node, "uid", plist_new_uid(300));
  plist_t array = plist_new_array();
  for (int i = 0; i < 20; ++i) plist_array_append_item(array, plist_new_string(i % 2 == 0 ? "even" : "odd"));
  plist_t inner = plist_new_dict();
  plist_dict_set_item(inner, "empty", plist_new_array());
  plist_array_append_item(array, inner);
  // Setting or appending hands a node over to its parent, so neither the array nor the inner
  // dictionary is freed separately.
  plist_dict_set_item(tree.node, "nested", array);
  // Taken from the tree in memory, before any bytes are written, so it does not depend on how
  // libplist reads its own output.
  const std::string expected = canonicalNode(tree.node);

  std::optional<PropertyList> ours = readBinaryPropertyList(bytesOf(libplistBinary(tree.node)));
  ASSERT_TRUE(ours);
  EXPECT_EQ(canonical(*ours, true), expected);
  Node back;
  libplistParse(writeChecked(*ours), back);
  ASSERT_NE(back.node, nullptr);
  EXPECT_EQ(canonicalNode(back.node), expected);

  PropertyList constructed = constructedList();
  Node parsed;
  libplistParse(writeChecked(constructed), parsed);
  ASSERT_NE(parsed.node, nullptr);
  EXPECT_EQ(canonicalNode(parsed.node), canonical(constructed, true));
}

TEST(PropertyListWriter, WidthsAreTheSmallestCoreFoundationAccepts) {
  // The dictionary, its key, the array and its strings: the reference width counts the objects,
  // so 256 of them (indices up to 255) already need two bytes.
  for (auto [objects, width] : {std::pair{255u, 1}, std::pair{256u, 2}, std::pair{65535u, 2}, std::pair{65536u, 4}}) {
    SCOPED_TRACE(objects);
    PropertyList list = emptyPropertyList();
    // The dictionary, the key and the array are three objects and the strings make up the rest:
    // 252 of them for 255. The count checked below also requires that equal strings stay separate
    // objects.
    setValue(list, "k", addStringArray(list, std::vector<std::string>(objects - 3, "s")));
    const std::string bytes = writeChecked(list);
    // In these 32 bytes, byte 6 is the offset width, byte 7 the reference width, bytes 8 to 15 the
    // object count and bytes 24 to 31 the table's offset.
    const std::string trailer = bytes.substr(bytes.size() - 32);
    EXPECT_EQ(trailer[7], width);
    EXPECT_EQ(trailer.substr(8, 8), bigEndian(objects, 8));
    if (objects > 1000) continue;  // libplist's array access is linear: the oracle would be quadratic
    Node parsed;
    libplistParse(bytes, parsed);
    ASSERT_NE(parsed.node, nullptr);
    EXPECT_EQ(canonicalNode(parsed.node), canonical(list, true));
  }
  // One blob sized so that the offset table starts just below or at 256 and 65 536: the offset
  // width must reach the table, although every object's offset is below it.
  struct Case {
    std::size_t blob;
    std::uint64_t tableOffset;
    char width;
  };
  // Before the blob's bytes come the header (8), the dictionary (3), the key (2) and the data
  // marker with its count, 3 bytes below a length of 256 and 4 from there on. So 16 + 239 = 255
  // and 17 + 65518 = 65535, each followed by the first size that needs a wider offset.
  for (const Case& test : {Case{239, 255, 1}, Case{240, 256, 2}, Case{65518, 65535, 2}, Case{65519, 65536, 4}}) {
    SCOPED_TRACE(test.tableOffset);
    PropertyList list = emptyPropertyList();
    setValue(list, "k", addData(list, std::vector<std::uint8_t>(test.blob)));
    const std::string bytes = writeChecked(list);
    const std::string trailer = bytes.substr(bytes.size() - 32);
    EXPECT_EQ(trailer.substr(24, 8), bigEndian(test.tableOffset, 8));
    EXPECT_EQ(trailer[6], test.width);
    EXPECT_TRUE(readBinaryPropertyList(bytesOf(bytes)));
  }
  PropertyList small = emptyPropertyList();
  setValue(small, "k", addBool(small, true));
  // Pins the exact bytes of a small list. The objects start at 8, 11 and 13 (08, 0B, 0D in the
  // table), and the table follows the one-byte boolean at 14.
  EXPECT_EQ(hex(writeChecked(small)),
            hex("bplist00\xD1\x01\x02\x51k\x09\x08\x0B\x0D" + std::string(6, '\0') + "\x01\x01" +
                bigEndian(3, 8) + bigEndian(0, 8) + bigEndian(14, 8)));
}

// A path in the temporary folder that is removed with the object, so keep the object alive while
// another process uses the file. The process id keeps parallel runs apart; within one process the
// name must differ.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& name)
      : path_(std::filesystem::temp_directory_path() /
              ("property_list_test_" + std::to_string(::getpid()) + "_" + name)) {}
  ~TemporaryFile() {
    // The overload with an error code does not throw for a failed removal, which a destructor must
    // not do.
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  const std::string path() const { return path_.string(); }
  // The stream is a temporary: it is flushed and closed at the end of the statement, so the
  // oracle, started afterwards, sees the whole file.
  void write(const std::string& bytes) const { std::ofstream(path_, std::ios::binary) << bytes; }
  std::string read() const {
    std::ifstream file(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }

 private:
  std::filesystem::path path_;
};

bool havePython() { return std::system("command -v python3 >/dev/null 2>&1") == 0; }

// The oracle's standard output, without the final newline; none when it fails.
std::optional<std::string> runOracle(const std::string& mode, const std::string& path) {
  // The shell sees both paths in single quotes, so spaces are fine but a path must not itself
  // contain a single quote.
  std::string command = "python3 '" KAVELIN_SOURCE_DIR "/platform/tests/plist_oracle.py' " + mode + " '" + path + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char chunk[4096];
  // Reads to the end of the output before closing, so the oracle can finish writing and pclose
  // returns its real exit status.
  for (std::size_t count; (count = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, count);
  // A failed run gives no value instead of partial output, and an empty optional equals no string,
  // so the comparisons in the test fail.
  if (::pclose(pipe) != 0) return std::nullopt;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(PropertyListOracle, PythonReadsWhatWeWriteAndWeReadWhatPythonWrites) {
  if (!havePython()) GTEST_SKIP() << "python3 is not installed; plistlib is the second oracle";
  TemporaryFile ours("ours.plist");
  PropertyList constructed = constructedList();
  ours.write(writeChecked(constructed));
  // Compared without integerBits, because Python integers keep sign and full size.
  EXPECT_EQ(runOracle("dump", ours.path()), canonical(constructed));

  TemporaryFile theirs("theirs.plist");
  // In this mode the oracle writes its sample to the given path and prints the expected form, so
  // it has to run before the file is read.
  std::optional<std::string> expected = runOracle("sample", theirs.path());
  ASSERT_TRUE(expected);
  std::optional<PropertyList> read = readBinaryPropertyList(bytesOf(theirs.read()));
  ASSERT_TRUE(read);
  EXPECT_EQ(canonical(*read), *expected);
  ours.write(writeChecked(*read));
  EXPECT_EQ(runOracle("dump", ours.path()), *expected);
}

TEST(PropertyListKeep, ForeignValuesSurviveARewriteByteForByte) {
  const std::string original = foreignSuite();
  std::optional<PropertyList> before = readBinaryPropertyList(bytesOf(original));
  ASSERT_TRUE(before);
  // The change is made on a copy, so the list as first read stays available for comparison.
  PropertyList changed = *before;
  ASSERT_TRUE(setValue(changed, "KavelinBluetoothCut", addBool(changed, true)));
  const std::string written = writeChecked(changed);
  std::optional<PropertyList> after = readBinaryPropertyList(bytesOf(written));
  ASSERT_TRUE(after);

  const std::vector<DictionaryEntry> old = dictionaryEntries(*before, before->top);
  const std::vector<DictionaryEntry> now = dictionaryEntries(*after, after->top);
  ASSERT_EQ(now.size(), old.size() + 1);
  // The same index is used on both sides: old entries must keep their order, and the new key comes
  // after them.
  for (std::size_t i = 0; i < old.size(); ++i) {
    SCOPED_TRACE(old[i].key);
    EXPECT_EQ(now[i].key, old[i].key);
    // The encoding shows that a value was not converted, for example a float32 widened. The
    // canonical form below also follows references, so it covers what the set and the array
    // contain.
    EXPECT_EQ(encodingOf(*after, now[i].value), encodingOf(*before, old[i].value));
    EXPECT_EQ(canonical(*after, now[i].value, false), canonical(*before, old[i].value, false));
  }
  EXPECT_EQ(boolValue(*after, *findValue(*after, "KavelinBluetoothCut")), true);
  EXPECT_EQ(typeOf(*after, *findValue(*after, "set")), PropertyListType::set);
  // Each object once: the top, ten keys, nine distinct values and the new flag.
  EXPECT_EQ(after->objects.size(), 21u);
  // findValue gives object indices, so equality means that both keys still share one object, not
  // merely that the contents match.
  EXPECT_EQ(findValue(*after, "shared1"), findValue(*after, "shared2"));
  // Writing what was just read must give the same bytes, so repeated rewrites do not drift.
  EXPECT_EQ(writeChecked(*after), written);

  EXPECT_EQ(stringValue(*after, *findValue(*after, "nul")), std::string("a\0b", 3));
  // The lone surrogate D800 takes three bytes in the UTF-8 pattern, ED A0 80; with C3 A9, the NUL
  // and the x that makes seven. Encoding this text again must give the original UTF-16 units.
  const std::string wtf8("\xC3\xA9\0\xED\xA0\x80x", 7);
  EXPECT_EQ(stringValue(*after, *findValue(*after, "utf16")), wtf8);
  EXPECT_EQ(encodingOf(changed, addString(changed, wtf8)), encodingOf(*after, *findValue(*after, "utf16")));
  EXPECT_EQ(realValue(*after, *findValue(*after, "f32")), 1.5);
  EXPECT_EQ(dateValue(*after, *findValue(*after, "date")), 600000000.25);
  EXPECT_EQ(uidValue(*after, *findValue(*after, "uid")), 300u);
  EXPECT_FALSE(signedValue(*after, *findValue(*after, "big")));
  EXPECT_FALSE(unsignedValue(*after, *findValue(*after, "big")));
}

TEST(PropertyListKeep, EveryPrefixAndByteFlipReadsWithoutFaultAndWritesReadably) {
  const std::string original = foreignSuite();
  // The trailer is found from the end of the bytes, so every proper prefix, the empty one
  // included, must be refused.
  for (std::size_t length = 0; length < original.size(); ++length) {
    EXPECT_FALSE(readBinaryPropertyList(bytesOf(original.substr(0, length)))) << length;
  }
  for (std::size_t at = 0; at < original.size(); ++at) {
    std::string flipped = original;
    flipped[at] = static_cast<char>(flipped[at] ^ 0xFF);
    std::optional<PropertyList> read = readBinaryPropertyList(bytesOf(flipped));
    // Some flips, such as one inside a text, leave a readable list. What was accepted must then
    // survive a write and a second read with the same values.
    if (!read) continue;
    std::optional<PropertyList> again = readBinaryPropertyList(bytesOf(writeChecked(*read)));
    ASSERT_TRUE(again) << at;
    EXPECT_EQ(canonical(*again), canonical(*read)) << at;
  }
}

TEST(PropertyListStrings, NewStringsTakeTheNarrowestFormAndComeBackAsGiven) {
  struct Case {
    std::string utf8;
    std::string encoding;
    // False where the input is no valid text even with lone surrogates allowed. Such bytes become
    // U+FFFD, so the original cannot come back and only the encoding is checked.
    bool wellFormed;
  };
  // One character beyond ASCII puts the whole string into 16-bit units, as with x before a cut
  // sequence: 00 78 FF FD. Sixteen characters need a separate count, 10 10. U+1F50A less 0x10000
  // is F50A, whose upper and lower ten bits give D83D and DD0A.
  const Case cases[] = {
      {"abc", "\x53" "abc", true},
      {std::string("a\0b", 3), std::string("\x53" "a\0b", 4), true},
      {"", "\x50", true},
      {"0123456789abcdef", "\x5F\x10\x10" "0123456789abcdef", true},
      {"\xC3\xA9", std::string("\x61\x00\xE9", 3), true},
      {"\xF0\x9F\x94\x8A", "\x62\xD8\x3D\xDD\x0A", true},
      {"\xED\xA0\x80", std::string("\x61\xD8\x00", 3), true},                       // lone high surrogate
      {"\xED\xB0\x80" "a", std::string("\x62\xDC\x00\x00" "a", 5), true},          // lone low surrogate
      {"\xFF", "\x61\xFF\xFD", false},
      {"x\xE2\x82", std::string("\x62\x00" "x\xFF\xFD", 5), false},                // cut short
      {"\xC0\xAF", "\x62\xFF\xFD\xFF\xFD", false},                                  // overlong
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(hex(test.utf8));
    PropertyList list = emptyPropertyList();
    std::uint32_t object = addString(list, test.utf8);
    EXPECT_EQ(hex(encodingOf(list, object)), hex(test.encoding));
    if (test.wellFormed) {
      EXPECT_EQ(stringValue(list, object), test.utf8);
    }
  }
}

TEST(PropertyListStrings, ReadStringsDecodeToUtf8AndKeysCompareByText) {
  std::optional<PropertyList> list = readBinaryPropertyList(bytesOf(craft({
      "\xD4" + ref(1) + ref(2) + ref(3) + ref(4) + ref(5) + ref(6) + ref(7) + ref(8),
      ascii("caf\xE9"), utf16({u'k', 0xD83D, u'x'}), ascii(std::string("a\0b", 3)), ascii("a"),
      ascii("latin"), ascii("surrogate"), ascii("nul"), ascii("plain")})));
  ASSERT_TRUE(list);
  // The dictionary lists keys 1 to 4, then values 5 to 8, so the first key leads to object 5 and
  // so on.
  EXPECT_EQ(findValue(*list, "caf\xC3\xA9"), 5u);  // the ASCII marker's 0xE9 is U+00E9
  EXPECT_EQ(findValue(*list, "k\xED\xA0\xBDx"), 6u);
  // This key and the next differ only after the NUL, so a comparison that stopped there would give
  // object 7 for both.
  EXPECT_EQ(findValue(*list, std::string("a\0b", 3)), 7u);
  EXPECT_EQ(findValue(*list, "a"), 8u);
  EXPECT_FALSE(findValue(*list, "caf\xE9"));

  // A high surrogate that ends a string stays alone, whatever the file holds after it.
  std::optional<PropertyList> cut = readBinaryPropertyList(bytesOf(craft({utf16({u'a', 0xD800}), "\xDC\x00"})));
  // The bytes right after the string are DC 00, which would pair with D800 if the decoder looked
  // beyond its two units. Nothing refers to the object they start, so it does not prevent the
  // read.
  ASSERT_TRUE(cut);
  EXPECT_EQ(stringValue(*cut, cut->top), "a\xED\xA0\x80");
}

TEST(PropertyListAccess, DuplicateKeysAreKeptAndTheFirstIsTheOneReadAndSet) {
  // Keys 1, 2, 1 with values 3, 4, 5: k is 1, other is 2, and k appears again as 3.
  std::optional<PropertyList> read = readBinaryPropertyList(bytesOf(craft({
      "\xD3" + ref(1) + ref(2) + ref(1) + ref(3) + ref(4) + ref(5), ascii("k"), ascii("other"),
      "\x10\x01", "\x10\x02", "\x10\x03"})));
  ASSERT_TRUE(read);
  PropertyList list = *read;
  EXPECT_EQ(signedValue(list, *findValue(list, "k")), 1);
  ASSERT_TRUE(setValue(list, "k", addInteger(list, 9)));
  ASSERT_TRUE(setValue(list, "new", addString(list, "v")));
  std::optional<PropertyList> after = readBinaryPropertyList(bytesOf(writeChecked(list)));
  ASSERT_TRUE(after);
  std::vector<std::string> keys;
  std::vector<std::int64_t> values;
  for (const DictionaryEntry& entry : dictionaryEntries(*after, after->top)) {
    keys.push_back(entry.key);
    // The string v has no signed value and shows up as -1 in the list below.
    values.push_back(signedValue(*after, entry.value).value_or(-1));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"k", "other", "k", "new"}));
  EXPECT_EQ(values, (std::vector<std::int64_t>{9, 2, 3, -1}));

  // Removal takes out both entries of k, leaving two of four. If it removed only the first, the
  // lookup below would find the later value 3.
  EXPECT_TRUE(removeValue(*after, "k"));
  EXPECT_FALSE(findValue(*after, "k"));
  EXPECT_FALSE(removeValue(*after, "k"));
  EXPECT_EQ(dictionaryEntries(*after, after->top).size(), 2u);
  EXPECT_TRUE(findValue(*after, "other"));

  // A0 is an empty array. A list whose top is no dictionary can be read, but keys can be neither
  // set nor found in it.
  std::optional<PropertyList> notDictionary = readBinaryPropertyList(bytesOf(craft({"\xA0"})));
  ASSERT_TRUE(notDictionary);
  EXPECT_FALSE(setValue(*notDictionary, "k", addBool(*notDictionary, true)));
  EXPECT_FALSE(findValue(*notDictionary, "k"));
  EXPECT_TRUE(arrayItems(*notDictionary, notDictionary->top));
}

TEST(PropertyListAccess, TypedViewsReadEveryWidthAndRefuseOtherTypes) {
  struct Case {
    std::string encoding;
    // An empty optional means that the view must refuse the number because it does not fit.
    std::optional<std::int64_t> asSigned;
    std::optional<std::uint64_t> asUnsigned;
  };
  const std::uint64_t all = ~std::uint64_t{0};
  // One, two and four bytes are unsigned, so FF is 255. Eight bytes are signed, so all ones are
  // -1. Sixteen bytes are signed as a whole: a zero high half with an all-ones low half is 2^64 -
  // 1, and a high half of 1 exceeds both views.
  const Case integers[] = {
      {"\x10\xFF", 255, 255},
      {std::string("\x11\x80\x00", 3), 32768, 32768},
      {"\x12\xFF\xFF\xFF\xFF", 4294967295, 4294967295u},
      {"\x13" + bigEndian(all, 8), -1, std::nullopt},
      {"\x13" + bigEndian(std::uint64_t{1} << 62, 8), std::int64_t{1} << 62, std::uint64_t{1} << 62},
      {"\x14" + bigEndian(0, 8) + bigEndian(all, 8), std::nullopt, all},
      {"\x14" + bigEndian(all, 8) + bigEndian(all, 8), -1, std::nullopt},
      {"\x14" + bigEndian(1, 8) + bigEndian(0, 8), std::nullopt, std::nullopt},
  };
  for (const Case& test : integers) {
    SCOPED_TRACE(hex(test.encoding));
    std::optional<PropertyList> list = readBinaryPropertyList(bytesOf(craft({test.encoding})));
    ASSERT_TRUE(list);
    EXPECT_EQ(signedValue(*list, list->top), test.asSigned);
    EXPECT_EQ(unsignedValue(*list, list->top), test.asUnsigned);
    // The views do not convert between types: an integer is not given out as a real.
    EXPECT_FALSE(realValue(*list, list->top));
  }
  PropertyList list = emptyPropertyList();
  std::uint32_t real = addReal(list, -2.25);
  std::uint32_t data = addData(list, bytesOf("raw"));
  EXPECT_EQ(realValue(list, real), -2.25);
  EXPECT_EQ(dataValue(list, data), "raw");
  EXPECT_FALSE(dataValue(list, real));
  EXPECT_FALSE(stringValue(list, data));
  EXPECT_FALSE(boolValue(list, data));
  EXPECT_FALSE(arrayItems(list, list.top));
  EXPECT_EQ(signedValue(list, addInteger(list, -5)), -5);
  EXPECT_EQ(unsignedValue(list, addUnsignedInteger(list, all)), all);
}

TEST(PropertyListMalformed, BrokenListsAreRejected) {
  // The base of most cases: the array at 8, the string at 10, the table of two four-byte offsets
  // from 12 to 19 and the trailer at 20, 52 bytes in all.
  const std::string valid = craft({"\xA1" + ref(1), ascii("x")});
  auto withByte = [&](std::size_t at, char value) {
    std::string bytes = valid;
    bytes[at] = value;
    return bytes;
  };
  const std::size_t trailer = valid.size() - 32;
  // From the trailer's start, 6 and 7 are the widths, and 15 and 23 the lowest bytes of the object
  // count and of the top. Byte 30 is the second lowest of the table's offset, so 7F there points
  // far past the end. The byte before the trailer ends the string's offset: 16 lies in the table,
  // 3 in the header.
  const std::pair<const char*, std::string> cases[] = {
      {"too short", std::string("bplist00") + std::string(31, '\0')},
      {"other header", "bplist01" + valid.substr(8)},
      {"truncated trailer", valid.substr(0, valid.size() - 1)},
      {"offset width 0", withByte(trailer + 6, 0)},
      {"offset width 9", withByte(trailer + 6, 9)},
      {"reference width 0", withByte(trailer + 7, 0)},
      {"no objects", withByte(trailer + 15, 0)},
      {"top out of range", withByte(trailer + 23, 2)},
      {"top one past the count, the table holding more", [&] {
         // Count and top both become 1. The table still has an entry 1, so only the comparison
         // with the count can refuse this list.
         std::string bytes = withByte(trailer + 15, 1);
         bytes[trailer + 23] = 1;
         return bytes;
       }()},
      {"more objects than the table holds", withByte(trailer + 15, 3)},
      {"table past the end", withByte(trailer + 30, 0x7F)},
      {"offset into the table", withByte(trailer - 1, static_cast<char>(trailer - 4))},
      {"offset into the header", withByte(trailer - 1, 3)},
      {"reference out of range", craft({"\xA1" + ref(2), ascii("x")})},
      {"array holding itself", craft({"\xA1" + ref(0)})},
      {"cycle through two arrays", craft({"\xA1" + ref(1), "\xD1" + ref(2) + ref(0), ascii("k")})},
      {"data running into the table", craft({"\x4F\x10\x64" "abc"})},
      {"array running into the table", craft({"\xAF\x10\x64" + ref(0)})},
      {"utf-16 running into the table", craft({std::string("\x62\x00" "a", 3)})},
      {"count with a bad marker", craft({"\x4F\x20\x01" "a"})},
      {"count cut short", craft({"\x4F\x11\x01"})},
      {"integer of 32 bytes", craft({"\x15" + std::string(32, '\1')})},
      {"real of 2 bytes", craft({std::string("\x21\x00\x00", 3)})},
      {"unknown marker", craft({"\x90"})},
      {"unknown singleton", craft({"\x01"})},
      {"key not a string", craft({"\xD1" + ref(1) + ref(1), "\x10\x01"})},
  };
  // The unchanged base must be readable; otherwise the cases derived from it would be refused for
  // another reason.
  ASSERT_TRUE(readBinaryPropertyList(bytesOf(valid)));
  // Shared references are no cycle.
  ASSERT_TRUE(readBinaryPropertyList(bytesOf(craft({"\xA2" + ref(1) + ref(1), "\xA1" + ref(2), std::string(1, '\0')}))));
  for (const auto& [name, bytes] : cases) {
    EXPECT_FALSE(readBinaryPropertyList(bytesOf(bytes))) << name;
  }
}

// `count` arrays, each referring `width` times to the next, with four-byte references.
std::string chain(std::uint32_t count, unsigned width) {
  // The last of the `count` objects is the string end, so the arrays nest one level less deep than
  // the count.
  std::vector<std::string> objects;
  for (std::uint32_t i = 0; i + 1 < count; ++i) {
    // Up to 14 references fit the marker; beyond that a one-byte count follows, so the width may
    // go up to 255. With 16 references an array takes 3 + 64 bytes.
    std::string array = width < 15 ? std::string(1, static_cast<char>(0xA0 | width)) : "\xAF\x10" + ref(width);
    for (unsigned r = 0; r < width; ++r) array += bigEndian(i + 1, 4);
    objects.push_back(array);
  }
  objects.push_back(ascii("end"));
  return craft(objects, 0, 4);
}

TEST(PropertyListMalformed, SharedReferencesAndDeepNestingStayAsSmallAsTheFile) {
  // 16^39 objects as a tree, a few hundred bytes as a file.
  const std::string laughs = chain(40, 16);
  // 39 arrays of 67 bytes, the string, the header, the table and the trailer come to 2817 bytes.
  ASSERT_LT(laughs.size(), 3000u);
  std::optional<PropertyList> list = readBinaryPropertyList(bytesOf(laughs));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->objects.size(), 40u);
  std::string written = writeChecked(*list);
  // Forty objects need only one-byte references where the input used four, so the copy is smaller
  // as long as sharing is kept.
  EXPECT_LT(written.size(), laughs.size());
  EXPECT_TRUE(readBinaryPropertyList(bytesOf(written)));

  // A hundred thousand levels: a reader or writer that recursed once per level could exhaust the
  // stack here.
  const std::string deep = chain(100000, 1);
  list = readBinaryPropertyList(bytesOf(deep));
  ASSERT_TRUE(list);
  list = readBinaryPropertyList(bytesOf(writeChecked(*list)));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->objects.size(), 100000u);
  std::uint32_t object = list->top;
  std::size_t depth = 0;
  // Walks down in a loop, since canonical would recurse once per level. 100000 objects are 99999
  // arrays and the string at the bottom.
  for (; typeOf(*list, object) == PropertyListType::array; ++depth) object = (*arrayItems(*list, object))[0];
  EXPECT_EQ(depth, 99999u);
  EXPECT_EQ(stringValue(*list, object), "end");
}

TEST(PropertyListMalformed, ContainersSharingTheirBytesCannotMultiplyTheTable) {
  // Object 0 refers to objects 2..1001, which all sit at one offset: an array of 1000
  // references. As a table that would be a million references from a few kilobytes.
  std::string body = "bplist00";
  // The array that objects 2 to 1001 all share: a marker and count of four bytes and 1000 two-byte
  // references to object 1, the string.
  const std::uint64_t shared = body.size();
  body += "\xAF\x11" + bigEndian(1000, 2);
  for (int i = 0; i < 1000; ++i) body += bigEndian(1, 2);
  const std::uint64_t top = body.size();
  body += "\xAF\x11" + bigEndian(1000, 2);
  for (int i = 0; i < 1000; ++i) body += bigEndian(2 + i, 2);
  const std::uint64_t leaf = body.size();
  body += ascii("x");
  const std::uint64_t table = body.size();
  // The table gives object 0 the top array, object 1 the string and the remaining thousand entries
  // the same offset. The whole list is 6054 bytes.
  body += bigEndian(top, 2) + bigEndian(leaf, 2);
  for (int i = 0; i < 1000; ++i) body += bigEndian(shared, 2);
  body += std::string(6, '\0') + "\x02\x02" + bigEndian(1002, 8) + bigEndian(0, 8) + bigEndian(table, 8);
  // Every object taken alone is well formed and there is no cycle; the list is refused for the
  // overlap of its containers.
  EXPECT_FALSE(readBinaryPropertyList(bytesOf(body)));
}

// The body goes in as it is, so callers escape characters such as the ampersand themselves.
std::string xmlList(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>";
}

TEST(PropertyListXml, XmlListsConvertToTheSameValuesAndRefuseWhatLibplistAlters) {
  const std::string xml = xmlList(
      "<dict><key>flag</key><true/><key>count</key><integer>-3</integer><key>ratio</key><real>0.5</real>"
      "<key>when</key><date>2020-01-02T03:04:05Z</date><key>blob</key><data>AAEC</data>"
      "<key>t\xC3\xA9xt</key><string>\xF0\x9F\x94\x8A &amp; co</string>"
      "<key>list</key><array><string>a</string><dict/><array><integer>1</integer></array></array></dict>");
  Node tree;
  plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &tree.node);
  ASSERT_NE(tree.node, nullptr);
  std::optional<PropertyList> list = readXmlPropertyList(bytesOf(xml));
  ASSERT_TRUE(list);
  // libplist's own reading of the same XML is the reference, compared as 64-bit patterns because
  // of the negative count.
  EXPECT_EQ(canonical(*list, true), canonicalNode(tree.node));
  EXPECT_EQ(signedValue(*list, *findValue(*list, "count")), -3);
  Node back;
  libplistParse(writeChecked(*list), back);
  ASSERT_NE(back.node, nullptr);
  EXPECT_EQ(canonicalNode(back.node), canonicalNode(tree.node));

  // Deep, with dictionaries on the way and a wide array at the bottom: freed without recursion.
  std::string deep;
  // Even levels open an array and odd levels a dictionary. The closing loop counts down over the
  // same numbers, so each level is closed by its own kind, with further children after the nested
  // one.
  for (int i = 0; i < 100000; ++i) deep += i % 2 == 0 ? "<array><true/><string>x</string>" : "<dict><key>k</key>";
  deep += "<array>";
  for (int i = 0; i < 1000; ++i) deep += "<integer>2</integer>";
  deep += "</array>";
  for (int i = 100000; i-- > 0;) deep += i % 2 == 0 ? "<integer>1</integer></array>" : "<key>z</key><array/></dict>";
  std::string shallow;
  for (int i = 0; i < 200; ++i) shallow += "<array>";
  for (int i = 0; i < 200; ++i) shallow += "</array>";
  // Two hundred levels must be accepted while the hundred thousand above must not, so the depth
  // limit lies between them.
  EXPECT_TRUE(readXmlPropertyList(bytesOf(xmlList(shallow))));
  // FF never occurs in UTF-8, and C3 needs a continuation byte but is followed by a tag.
  const std::string refused[] = {
      xmlList(deep),
      xmlList("<dict><key>k</key><string>bad \xFF</string></dict>"),
      xmlList("<dict><key>bad \xC3</key><string>v</string></dict>"),
      "not a property list",
  };
  // Only the start of the text is shown on failure, because the deep list is several megabytes
  // long.
  for (const std::string& text : refused) EXPECT_FALSE(readXmlPropertyList(bytesOf(text))) << text.substr(0, 80);
}

std::filesystem::path samplesFolder() {
  return std::filesystem::path(KAVELIN_SOURCE_DIR) / ".." / "shared" / "peer-suites" / "plist";
}

TEST(PropertyListPeers, SamplesReadWithoutFaultAndAsLibplistReadsThem) {
  if (!std::filesystem::is_directory(samplesFolder())) GTEST_SKIP() << "no peer samples next to the source";
  // Paths relative to the samples folder, compared exactly with the relative path of each file; a
  // renamed sample would no longer be checked for refusal.
  const std::set<std::string> rejects = {
      "libplist/malformed_dict.bplist", "libplist/recursion.bplist",
      "rust-plist/binary_circular_array.plist", "rust-plist/binary_zero_offset_size.plist",
      "libplist/amp.plist", "libplist/invalid_tag.plist",
      "rust-plist/xml_error.plist", "rust-plist/xml_entity_error.plist",
  };
  int binary = 0, compared = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(samplesFolder())) {
    std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name.ends_with(".md") || name.starts_with("COPYING") || name == "LICENCE") continue;
    const std::string relative = entry.path().lexically_relative(samplesFolder()).string();
    SCOPED_TRACE(relative);
    std::ifstream file(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), {});
    const bool isBinary = bytes.starts_with("bplist");
    // The first bytes choose the reader, not the file's extension.
    std::optional<PropertyList> list =
        isBinary ? readBinaryPropertyList(bytesOf(bytes)) : readXmlPropertyList(bytesOf(bytes));
    if (rejects.contains(relative)) {
      EXPECT_FALSE(list);
    }
    // A file that does not read has nothing to compare, whether or not it is listed above.
    if (!list) continue;
    const std::string values = canonical(*list, true);
    std::optional<PropertyList> again = readBinaryPropertyList(bytesOf(writeChecked(*list)));
    ASSERT_TRUE(again);
    EXPECT_EQ(canonical(*again, true), values);
    // XML samples end here, after the check that their values survive conversion to binary and
    // back. Only binary ones are compared with libplist.
    if (!isBinary) continue;
    ++binary;
    Node theirs;
    libplistParse(bytes, theirs);
    // libplist may refuse a list that is accepted here; there is then no second opinion to compare
    // with.
    if (theirs.node == nullptr) continue;
    ++compared;
    EXPECT_EQ(values, canonicalNode(theirs.node));
  }
  // At least one comparison must have taken place, so an empty folder or a libplist that refused
  // everything does not pass as success.
  EXPECT_GT(compared, 0);
  RecordProperty("binary", binary);
}

}  // namespace
}  // namespace platform
