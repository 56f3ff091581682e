#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

std::span<const std::uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(DecodeUtf8Lossy, ReplacesEachMaximalSubpart) {
  const struct {
    const char* name;
    std::string bytes;
    std::u32string text;
  } cases[] = {
      {"well-formed", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", U"a\u00e9\u20ac\U0001F600"},
      // The standard's own example: a truncated 4-byte and 3-byte sequence, stray continuations.
      {"mixed", "\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64",
       U"a\ufffd\ufffd\ufffd" U"b\ufffd" U"c\ufffd\ufffd" U"d"},
      {"surrogate", "\xed\xa0\x80", U"\ufffd\ufffd\ufffd"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", U"\ufffd\ufffd\ufffd\ufffd"},
      {"overlong digit", "\xc0\xb5", U"\ufffd\ufffd"},
      {"overlong 3-byte", "\xe0\x80\xb5", U"\ufffd\ufffd\ufffd"},
      {"bytes that never start a sequence", "\xf5\xff", U"\ufffd\ufffd"},
      {"truncated at the end", "1\xf0\x9f\x98", U"1\ufffd"},
      {"truncated before a line break", "\xf0\x9f\x98\n2", U"\ufffd\n2"},
      {"truncated before ASCII", "\xe2\x82" "5", U"\ufffd" U"5"},
      {"byte-order mark kept", "\xef\xbb\xbf" "1", U"\ufeff" U"1"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(decodeUtf8Lossy(bytesOf(test.bytes)),
              test.text)
        << test.name;
  }
}

TEST(IsWellFormedUtf8, AgreesWithTheDecoder) {
  // Well-formed exactly when decoding replaces nothing (none of these hold U+FFFD itself).
  const std::string texts[] = {"", "plain", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xef\xbb\xbf",
                               std::string("a\0b", 3), "\xc3", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                               "\xc0\xaf", "\x80", "ok\xe2\x82", "\xf0\x9f\x98\x80\xff"};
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
