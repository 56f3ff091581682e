#include "shared/uid.h"

#include <gtest/gtest.h>

#include <string>

namespace kavelin {
namespace {

using namespace std::string_literals;

TEST(CanonicalUid, CanonicallyEquivalentTextsMeet) {
  const struct {
    std::string a;
    std::string b;
  } cases[] = {
      {"e\u0301", "\u00e9"},                  // decomposed and precomposed e acute
      {"Speaker e\u0301", "Speaker \u00e9"},  // inside longer text
      {"\u212b", "\u00c5"},                   // ANGSTROM SIGN is A with ring above
      {"A\u030a", "\u00c5"},
      {"a\u0323\u0307", "a\u0307\u0323"},  // combining marks in either order
      {"\u1100\u1161", "\uac00"},          // conjoining jamo and the syllable
  };
  for (const auto& test : cases) {
    EXPECT_EQ(canonicalUid(test.a), canonicalUid(test.b)) << test.a << " / " << test.b;
  }
  EXPECT_EQ(canonicalUid("e\u0301"), "\u00e9");
}

TEST(CanonicalUid, TextsThatAreNotCanonicallyEquivalentStayApart) {
  const struct {
    std::string a;
    std::string b;
  } cases[] = {
      {"\ufb01", "fi"},            // a compatibility ligature is not canonically equal
      {"uid", "UID"},              // case counts
      {"\u00e9", "e"},             // the mark counts
      {"a\0b"s, "a\0c"s},          // text after a NUL counts
      {"a"s, "a\0"s},              // and so does the NUL itself
      {"\u00e9\0x"s, "\u00e9\0y"s},  // also where the text is normalised
      {"e\u0301\0x"s, "\u00e9\0y"s},
      {"\xff"s, "\xfe"s},  // not UTF-8: equal only to itself
  };
  for (const auto& test : cases) {
    EXPECT_NE(canonicalUid(test.a), canonicalUid(test.b)) << test.a << " / " << test.b;
  }
}

TEST(CanonicalUid, KeepsEmbeddedNulBytes) {
  EXPECT_EQ(canonicalUid("a\0b"s), "a\0b"s);
  EXPECT_EQ(canonicalUid("e\u0301\0e\u0301"s), "\u00e9\0\u00e9"s);
  EXPECT_EQ(canonicalUid("\0"s), "\0"s);
}

TEST(CanonicalUid, ReturnsTextThatIsNotUtf8AsItStands) {
  const std::string cases[] = {
      "\xff"s,
      "\xc0\xaf"s,          // overlong "/"
      "\xed\xa0\x80"s,      // a surrogate
      "\xf4\x90\x80\x80"s,  // beyond U+10FFFF
      "e\u0301\xe2\x82"s,   // truncated at the end: the valid start is not normalised either
      "\x80"s,              // a lone continuation byte
  };
  for (const std::string& text : cases) EXPECT_EQ(canonicalUid(text), text);
}

TEST(CanonicalUid, LeavesNormalisedTextAlone) {
  for (const std::string& text : {""s, "BuiltInSpeakerDevice"s, "\u00e9"s, "\u65e5\u672c"s}) {
    EXPECT_EQ(canonicalUid(text), text);
  }
}

}  // namespace
}  // namespace kavelin
