#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// CoreFoundation's reader refuses a binary list whose trailer widths are narrower than it
// wants, although our reader, libplist and plistlib read it: the reference width must count
// the objects, the offset width must reach the offset table. Header-only, so that the fuzz
// targets check it too.
namespace testing_support {

// Empty when a written list's trailer passes both of CoreFoundation's checks, else what fails.
inline std::string coreFoundationTrailerFault(std::string_view list) {
  constexpr std::size_t kTrailerSize = 32;
  if (list.size() < 8 + kTrailerSize) return "no trailer";
  const auto* trailer = reinterpret_cast<const unsigned char*>(list.data() + list.size() - kTrailerSize);
  auto bigEndian = [](const unsigned char* at) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = value << 8 | at[i];
    return value;
  };
  const unsigned offsetSize = trailer[6];
  const unsigned referenceSize = trailer[7];
  const std::uint64_t objects = bigEndian(trailer + 8);
  const std::uint64_t tableOffset = bigEndian(trailer + 24);
  auto tooNarrow = [](unsigned width, std::uint64_t value) {
    return width == 0 || (width < 8 && (std::uint64_t{1} << (8 * width)) <= value);
  };
  if (tooNarrow(referenceSize, objects)) {
    return std::to_string(referenceSize) + "-byte references for " + std::to_string(objects) + " objects";
  }
  if (tooNarrow(offsetSize, tableOffset)) {
    return std::to_string(offsetSize) + "-byte offsets for an offset table at byte " + std::to_string(tableOffset);
  }
  return {};
}

}  // namespace testing_support
