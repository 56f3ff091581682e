#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// The project's one UTF-8 decoder: well-formed means what the Unicode standard says (no
// overlong forms, no surrogates, nothing above U+10FFFF). WTF-8 is the same but for UTF-16
// surrogates, which it holds in their three-byte form, so that any UTF-16 text has one.
namespace platform {

// UTF-8 bytes as code points, each ill-formed sequence (its maximal subpart) replaced by
// U+FFFD; the byte that ends an ill-formed sequence is read afresh, so it is never lost.
std::u32string decodeUtf8Lossy(std::span<const std::uint8_t> bytes);

// The same for WTF-8: a surrogate's three-byte form reads as that surrogate.
std::u32string decodeWtf8Lossy(std::span<const std::uint8_t> bytes);

// Whether the bytes are well-formed UTF-8 throughout (an empty text is).
bool isWellFormedUtf8(std::string_view bytes);

// Appends the UTF-8 form of a code point up to U+10FFFF; a surrogate takes its WTF-8 form.
void appendUtf8(std::string& out, char32_t c);

}  // namespace platform
