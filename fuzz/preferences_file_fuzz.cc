// The preferences-file reader: a suite read, written and read again holds the same values.
// (Not the same bytes: the library lays out objects that a list shares in its own order.)
#include <plist/plist.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "platform/property_list_file.h"

namespace {

bool sameValue(plist_t a, plist_t b);

// Entry by entry in the order held: a damaged list may repeat a key, and each repeat must
// come back too.
bool sameDictionary(plist_t a, plist_t b) {
  if (plist_dict_get_size(a) != plist_dict_get_size(b)) return false;
  plist_dict_iter left = nullptr, right = nullptr;
  plist_dict_new_iter(a, &left);
  plist_dict_new_iter(b, &right);
  bool same = true;
  for (;;) {
    char *keyA = nullptr, *keyB = nullptr;
    plist_t valueA = nullptr, valueB = nullptr;
    plist_dict_next_item(a, left, &keyA, &valueA);
    plist_dict_next_item(b, right, &keyB, &valueB);
    bool end = valueA == nullptr || valueB == nullptr;
    same = valueA == valueB || (!end && keyA != nullptr && keyB != nullptr && std::strcmp(keyA, keyB) == 0 &&
                                sameValue(valueA, valueB));
    std::free(keyA);
    std::free(keyB);
    if (end || !same) break;
  }
  std::free(left);
  std::free(right);
  return same;
}

// Equal in type and value, containers element by element, strings byte for byte (NULs
// included), reals and dates by their bits.
// The reader bounds the nesting, so the recursion stays shallow.
bool sameValue(plist_t a, plist_t b) {
  plist_type type = plist_get_node_type(a);
  if (type != plist_get_node_type(b)) return false;
  if (type == PLIST_DICT) return sameDictionary(a, b);
  if (type == PLIST_ARRAY) {
    std::uint32_t size = plist_array_get_size(a);
    if (size != plist_array_get_size(b)) return false;
    for (std::uint32_t i = 0; i < size; ++i) {
      if (!sameValue(plist_array_get_item(a, i), plist_array_get_item(b, i))) return false;
    }
    return true;
  }
  if (type == PLIST_STRING) {
    std::uint64_t lengthA = 0, lengthB = 0;
    const char* textA = plist_get_string_ptr(a, &lengthA);
    const char* textB = plist_get_string_ptr(b, &lengthB);
    return std::string_view(textA, lengthA) == std::string_view(textB, lengthB);
  }
  return plist_compare_node_value(a, b) != 0;
}

std::span<const std::uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fuzzing::require;
  platform::PlistNode read = platform::parsePropertyList({data, size});
  if (!read) return 0;

  std::string written = platform::binaryPropertyList(read.get());
  require(!written.empty(), "a list that was read can be written");
  platform::PlistNode again = platform::parsePropertyList(bytesOf(written));
  require(again != nullptr, "the written list reads back");
  require(sameValue(read.get(), again.get()), "the values read, written and read again are the same");
  return 0;
}
