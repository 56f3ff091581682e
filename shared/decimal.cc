/*
 * Turns text into a 32-bit integer, testing the range before each digit is taken in so that the
 * arithmetic cannot overflow. parseProcessId builds on parseDecimalInt32 and narrows its result.
 */
#include "shared/decimal.h"

#include <limits>

namespace kavelin {

std::optional<std::int32_t> parseDecimalInt32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate towards the sign so that the most negative value needs no special case.
  std::int32_t value = 0;
  constexpr std::int32_t max = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t min = std::numeric_limits<std::int32_t>::min();
  for (char character : text) {
    if (character < '0' || character > '9') return std::nullopt;
    std::int32_t digit = character - '0';
    if (negative) {
      // Division truncates towards zero: for digit 8 the bound is -214748364, so -2147483648
      // passes; for digit 9 it is -214748363, so -2147483649 is refused.
      if (value < (min + digit) / 10) return std::nullopt;
      value = value * 10 - digit;
    } else {
      if (value > (max - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
  }
  return value;
}

std::optional<std::int32_t> parseProcessId(std::string_view text) {
  std::optional<std::int32_t> pid = parseDecimalInt32(text);
  if (!pid || *pid <= 1) return std::nullopt;
  return pid;
}

}  // namespace kavelin
