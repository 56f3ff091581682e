/*
 * Checks parseDecimalInt32 against a table of accepted and rejected texts and against a text with
 * a NUL inside.
 */
#include "shared/decimal.h"

#include <gtest/gtest.h>

namespace kavelin {
namespace {

// Neighbours at the ends of the range, such as 2147483647 and 2147483648, show that overflow is
// refused, not wrapped.
TEST(ParseDecimalInt32, ReadsExactlyASignAndDigits) {
  const struct {
    const char* text;
    std::optional<std::int32_t> value;
  } cases[] = {
      {"0", 0},
      {"123", 123},
      {"+0123", 123},
      {"-5", -5},
      {"007", 7},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"+2147483647", 2147483647},
      {"00000000002147483647", 2147483647},  // leading zeros never overflow
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {" 12", std::nullopt},
      {"12 ", std::nullopt},
      {"1 2", std::nullopt},
      {"12a", std::nullopt},
      {"0x10", std::nullopt},
      {"1.0", std::nullopt},
      {"\xd9\xa1", std::nullopt},  // ARABIC-INDIC DIGIT ONE
  };
  for (const auto& test : cases) {
    EXPECT_EQ(parseDecimalInt32(test.text), test.value) << '"' << test.text << '"';
  }
}

TEST(ParseDecimalInt32, StopsAtAnEmbeddedNul) {
  // The literal is split because \03 would be read as one octal escape. The explicit length 4
  // carries the NUL; a plain pointer would end after 12.
  EXPECT_EQ(parseDecimalInt32(std::string_view("12\0" "3", 4)), std::nullopt);
}

}  // namespace
}  // namespace kavelin
