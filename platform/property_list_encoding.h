#pragma once

// The pieces of the binary encoding that the value model, the binary reader and writer, and
// the XML conversion share. Not part of the module's interface.

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/property_list.h"

namespace platform::bplist {

constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kTrailerSize = 32;
constexpr unsigned kArray = 0xA, kSet = 0xC, kDictionary = 0xD;

inline bool isContainerMarker(std::uint8_t marker) {
  unsigned type = marker >> 4;
  return type == kArray || type == kSet || type == kDictionary;
}

inline bool isStringMarker(std::uint8_t marker) {
  unsigned type = marker >> 4;
  return type == 0x5 || type == 0x6 || type == 0x7;
}

inline std::uint64_t bigEndian(const std::uint8_t* at, unsigned width) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) value = value << 8 | at[i];
  return value;
}

inline void appendBigEndian(std::string& out, std::uint64_t value, unsigned width) {
  for (unsigned i = width; i-- > 0;) out.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
}

inline unsigned widthFor(std::uint64_t value) {
  if (value <= 0xFF) return 1;
  if (value <= 0xFFFF) return 2;
  if (value <= 0xFFFFFFFF) return 4;
  return 8;
}

// A marker with its element count: in the low four bits, or after them as an integer object.
inline void appendMarker(std::string& out, unsigned type, std::uint64_t count) {
  if (count < 0xF) {
    out.push_back(static_cast<char>(type << 4 | count));
    return;
  }
  out.push_back(static_cast<char>(type << 4 | 0xF));
  unsigned width = widthFor(count);
  out.push_back(static_cast<char>(0x10 | std::countr_zero(width)));
  appendBigEndian(out, count, width);
}

// Appends a scalar given in its binary encoding (marker, count, contents); gives its index.
std::uint32_t addScalar(PropertyList& list, std::string_view encoding);

}  // namespace platform::bplist
