#include "platform/utf8.h"

#include <optional>

namespace platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isContinuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

enum class Form { utf8, wtf8 };

// The sequence length a lead byte announces and the range its second byte must lie in
// (the ranges rule out overlong forms, surrogates but in WTF-8, and values above U+10FFFF);
// 0 for a byte that cannot start a sequence.
struct Lead {
  int length;
  std::uint8_t secondLow;
  std::uint8_t secondHigh;
};

Lead leadOf(std::uint8_t byte, Form form) {
  if (byte >= 0xC2 && byte <= 0xDF) return {2, 0x80, 0xBF};
  if (byte == 0xE0) return {3, 0xA0, 0xBF};
  if (byte == 0xED && form == Form::utf8) return {3, 0x80, 0x9F};
  if (byte >= 0xE1 && byte <= 0xEF) return {3, 0x80, 0xBF};
  if (byte == 0xF0) return {4, 0x90, 0xBF};
  if (byte >= 0xF1 && byte <= 0xF3) return {4, 0x80, 0xBF};
  if (byte == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

struct Decoded {
  std::optional<char32_t> value;  // none: an ill-formed sequence (its maximal subpart)
  std::size_t length;             // bytes taken, at least 1
};

// The sequence that starts at `i`.
Decoded decodeAt(std::span<const std::uint8_t> bytes, std::size_t i, Form form) {
  std::uint8_t byte = bytes[i];
  if (byte < 0x80) return {byte, 1};
  Lead lead = leadOf(byte, form);
  if (lead.length == 0) return {std::nullopt, 1};
  char32_t value = byte & (0xFF >> (lead.length + 1));
  std::size_t next = i + 1;
  for (int k = 1; k < lead.length; ++k, ++next) {
    bool fits = next < bytes.size() &&
                (k == 1 ? bytes[next] >= lead.secondLow && bytes[next] <= lead.secondHigh : isContinuation(bytes[next]));
    // An incomplete sequence is one replacement for the bytes that fitted so far; the byte
    // that did not fit starts afresh.
    if (!fits) return {std::nullopt, next - i};
    value = (value << 6) | (bytes[next] & 0x3F);
  }
  return {value, next - i};
}

std::u32string decodeLossy(std::span<const std::uint8_t> bytes, Form form) {
  std::u32string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    Decoded decoded = decodeAt(bytes, i, form);
    text += decoded.value.value_or(kReplacement);
    i += decoded.length;
  }
  return text;
}

}  // namespace

std::u32string decodeUtf8Lossy(std::span<const std::uint8_t> bytes) { return decodeLossy(bytes, Form::utf8); }

std::u32string decodeWtf8Lossy(std::span<const std::uint8_t> bytes) { return decodeLossy(bytes, Form::wtf8); }

bool isWellFormedUtf8(std::string_view text) {
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  for (std::size_t i = 0; i < bytes.size();) {
    Decoded decoded = decodeAt(bytes, i, Form::utf8);
    if (!decoded.value) return false;
    i += decoded.length;
  }
  return true;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace platform
