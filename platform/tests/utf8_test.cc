#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
namespace {

std::span<const std::uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct DecodeCase {
  const char* name;
  std::string bytes;
  std::u32string text;
  std::optional<std::u32string> wtf8 = std::nullopt;  // where WTF-8 reads it otherwise
};

// The boundaries of each class in the standard's table of well-formed byte sequences (3-7):
// the first and last second byte that a lead allows, and one past them on either side.
const DecodeCase kCases[] = {
    {"well-formed", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", U"a\u00e9\u20ac\U0001F600"},
    // The standard's own example: a truncated 4-byte and 3-byte sequence, stray continuations.
    {"mixed", "\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64",
     U"a\ufffd\ufffd\ufffd" U"b\ufffd" U"c\ufffd\ufffd" U"d"},
    {"C0: overlong digit", "\xc0\xb5", U"\ufffd\ufffd"},
    {"C1: overlong", "\xc1\xbf", U"\ufffd\ufffd"},
    {"C2 80: the first two-byte form", "\xc2\x80", U"\u0080"},
    {"E0 80: overlong digit", "\xe0\x80\xb5", U"\ufffd\ufffd\ufffd"},
    {"E0 9F: overlong", "\xe0\x9f\xbf", U"\ufffd\ufffd\ufffd"},
    {"E0 A0: the first three-byte form", "\xe0\xa0\x80", U"\u0800"},
    {"ED 9F: the last before the surrogates", "\xed\x9f\xbf", U"\ud7ff"},
    {"ED A0: surrogate", "\xed\xa0\x80", U"\ufffd\ufffd\ufffd", std::u32string(1, char32_t{0xD800})},
    {"ED BF: surrogate", "\xed\xbf\xbf", U"\ufffd\ufffd\ufffd", std::u32string(1, char32_t{0xDFFF})},
    {"EE 80: after the surrogates", "\xee\x80\x80", U"\ue000"},
    {"F0 80: overlong digit", "\xf0\x80\x80\xb5", U"\ufffd\ufffd\ufffd\ufffd"},
    {"F0 8F: overlong", "\xf0\x8f\xbf\xbf", U"\ufffd\ufffd\ufffd\ufffd"},
    {"F0 90: the first four-byte form", "\xf0\x90\x80\x80", U"\U00010000"},
    {"F4 8F: U+10FFFF", "\xf4\x8f\xbf\xbf", U"\U0010ffff"},
    {"F4 90: above U+10FFFF", "\xf4\x90\x80\x80", U"\ufffd\ufffd\ufffd\ufffd"},
    {"F5: above U+10FFFF", "\xf5\x80\x80\x80", U"\ufffd\ufffd\ufffd\ufffd"},
    {"bytes that never start a sequence", "\xf5\xf8\xfe\xff", U"\ufffd\ufffd\ufffd\ufffd"},
    {"truncated at the end", "1\xf0\x9f\x98", U"1\ufffd"},
    {"truncated before a line break", "\xf0\x9f\x98\n2", U"\ufffd\n2"},
    {"truncated before ASCII", "\xe2\x82" "5", U"\ufffd" U"5"},
    {"byte-order mark kept", "\xef\xbb\xbf" "1", U"\ufeff" U"1"},
};

TEST(DecodeUtf8Lossy, ReplacesEachMaximalSubpart) {
  for (const DecodeCase& test : kCases) {
    EXPECT_EQ(decodeUtf8Lossy(bytesOf(test.bytes)), test.text) << test.name;
  }
}

TEST(DecodeWtf8Lossy, ReadsSurrogatesAndOtherwiseAsUtf8) {
  for (const DecodeCase& test : kCases) {
    EXPECT_EQ(decodeWtf8Lossy(bytesOf(test.bytes)), test.wtf8.value_or(test.text)) << test.name;
  }
}

TEST(IsWellFormedUtf8, AgreesWithTheDecoder) {
  // Well-formed exactly when decoding replaces nothing (none of these hold U+FFFD itself).
  std::vector<std::string> texts = {"", "plain", "\xef\xbb\xbf", std::string("a\0b", 3), "\xc3",
                                    "\x80", "ok\xe2\x82", "\xf0\x9f\x98\x80\xff"};
  for (const DecodeCase& test : kCases) texts.push_back(test.bytes);
  for (const std::string& text : texts) {
    std::u32string decoded = decodeUtf8Lossy(bytesOf(text));
    EXPECT_EQ(isWellFormedUtf8(text), decoded.find(U'\ufffd') == std::u32string::npos) << testing::PrintToString(text);
  }
  EXPECT_TRUE(isWellFormedUtf8("\xef\xbf\xbd"));  // U+FFFD itself is a character like any other
}

TEST(AppendUtf8, EncodesWhatTheDecoderReads) {
  for (char32_t c : {U'\0', U'a', U'\u00e9', U'\u07ff', U'\u0800', U'\ufffd', U'\U00010000', U'\U0010ffff'}) {
    std::string text;
    appendUtf8(text, c);
    EXPECT_EQ(decodeUtf8Lossy(bytesOf(text)), std::u32string(1, c));
  }
}

}  // namespace
}  // namespace platform
