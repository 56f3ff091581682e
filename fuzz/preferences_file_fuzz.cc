// The preferences-file reader: a suite read, written and read again holds the same values,
// each scalar in the very encoding it was read in; a key set in between leaves the others so.
// Every list written passes CoreFoundation's checks of the trailer's widths.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/property_list.h"
#include "platform/property_list_file.h"
#include "testing/core_foundation_trailer.h"

namespace {

using platform::PropertyList;

std::span<const std::uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string writeChecked(const PropertyList& list) {
  std::string bytes = platform::writeBinaryPropertyList(list);
  fuzzing::require(testing_support::coreFoundationTrailerFault(bytes).empty(), "CoreFoundation reads the trailer's widths");
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fuzzing::require;
  std::optional<PropertyList> read = platform::parsePropertyList({data, size});
  if (!read) return 0;

  std::optional<PropertyList> again = platform::readBinaryPropertyList(bytesOf(writeChecked(*read)));
  require(again.has_value(), "the written list reads back");
  require(platform::sameValue(*read, read->top, *again, again->top), "the values read, written and read again are the same");

  if (platform::typeOf(*read, read->top) != platform::PropertyListType::dictionary) return 0;
  // As a synchronisation does: one key of ours set, every other entry kept as it was.
  const std::string key = "KavelinBluetoothCut";
  std::vector<platform::DictionaryEntry> before = platform::dictionaryEntries(*read, read->top);
  PropertyList changed = *read;
  platform::setValue(changed, key, platform::addBool(changed, true));
  std::optional<PropertyList> rewritten =
      platform::readBinaryPropertyList(bytesOf(writeChecked(changed)));
  require(rewritten.has_value(), "the changed list reads back");
  std::vector<platform::DictionaryEntry> after = platform::dictionaryEntries(*rewritten, rewritten->top);
  bool added = platform::findValue(*read, key) == std::nullopt;
  require(after.size() == before.size() + (added ? 1 : 0), "setting a key adds at most that key");
  for (std::size_t i = 0; i < before.size(); ++i) {
    require(after[i].key == before[i].key, "the entries keep their order");
    if (before[i].key == key && platform::findValue(*read, key) == before[i].value) continue;
    require(platform::sameValue(*read, before[i].value, *rewritten, after[i].value), "an untouched value comes back byte for byte");
  }
  return 0;
}
